// ESLint's recommended rules over the page's modules (run by scripts/check-style.sh).
import js from '@eslint/js';
import globals from 'globals';
import { join } from 'node:path';

const frontend = join(import.meta.dirname, '..', '..', 'frontend');

export default [
  {
    basePath: frontend,
    files: ['**/*.js'],
    ...js.configs.recommended,
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals.browser }
  },
  // Runs before the modules, as a plain script, to set the theme without a flash.
  { basePath: frontend, files: ['theme.js'], languageOptions: { sourceType: 'script' } }
];
