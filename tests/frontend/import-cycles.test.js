// The style stage's import-cycle check (scripts/page/import-cycles.mjs): a
// circle of modules fails it, however long and however its imports are laid
// out; a page whose modules only lean downwards passes.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const CHECK = path.join(__dirname, '..', '..', 'scripts', 'page', 'import-cycles.mjs');

function check(modules) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-cycles-'));
  try {
    for (const [name, text] of Object.entries(modules)) fs.writeFileSync(path.join(dir, name), text);
    return spawnSync(process.execPath, [CHECK, dir], { encoding: 'utf8' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('a circle of modules fails the check and is named; a tree passes', () => {
  const tree = {
    'main.js': "import { a } from './a.js';\nimport { b } from './b.js';\n",
    'a.js': "import {\n  c,\n  d\n} from './c.js';\nexport const a = c;\n",
    'b.js': "export { c } from './c.js';\nexport const b = 1;\n",
    'c.js': 'export const c = 1;\nexport const d = 2;\n'
  };
  const passed = check(tree);
  assert.equal(passed.status, 0, passed.stderr);

  const circles = [
    // c leans back on a through a multi-line import
    [{ 'c.js': "import {\n  a\n} from './a.js';\nexport const c = a;\nexport const d = 2;\n" }, 'a.js -> c.js -> a.js'],
    // c re-exports main, which leans on it through a and b
    [{ 'c.js': "export { x } from './main.js';\nexport const c = 1;\nexport const d = 2;\n" }, 'c.js -> main.js'],
    // a module that imports itself
    [{ 'b.js': "import { b as again } from './b.js';\nexport const b = again;\n" }, 'b.js -> b.js']
  ];
  for (const [change, named] of circles) {
    const failed = check(Object.assign({}, tree, change));
    assert.equal(failed.status, 1, named);
    assert.match(failed.stderr, new RegExp('import cycle: .*' + named.replace(/[.]/g, '\\.')), failed.stderr);
  }
});
