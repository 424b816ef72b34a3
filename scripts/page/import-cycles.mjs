// Fails when the page's modules import each other in a circle: each module of
// the folder (frontend/ by default) may only lean on modules that do not lean
// back on it. Reads the static `import ... from './x.js'` lines (the page has
// no other kind) and prints every circle it finds.
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const dir = resolve(process.argv[2] || join(import.meta.dirname, '..', '..', 'frontend'));
const IMPORT = /^\s*(?:import|export)\s[^;]*?\sfrom\s+['"]\.\/([\w.-]+\.js)['"]/gms;

const graph = new Map();
for (const name of readdirSync(dir).filter((n) => n.endsWith('.js')).sort()) {
  const text = readFileSync(join(dir, name), 'utf8');
  graph.set(name, [...new Set([...text.matchAll(IMPORT)].map((m) => m[1]))]);
}

// Depth-first search; a module met again while still on the path closes a circle.
const cycles = [];
const state = new Map(); // name -> 'open' | 'done'
const path = [];
function visit(name) {
  state.set(name, 'open');
  path.push(name);
  for (const next of graph.get(name) || []) {
    if (state.get(next) === 'open') cycles.push(path.slice(path.indexOf(next)).concat(next).join(' -> '));
    else if (!state.has(next) && graph.has(next)) visit(next);
  }
  path.pop();
  state.set(name, 'done');
}
for (const name of graph.keys()) if (!state.has(name)) visit(name);

if (cycles.length > 0) {
  for (const c of cycles) console.error('import cycle: ' + c);
  process.exit(1);
}
console.log(`ok   page imports: ${graph.size} modules, no cycle`);
