// Service names from the backend's own list; the page's names stand until it answers.
import { call, whenApp } from './bridge.js';
import { setServiceLabels } from './format.js';

export function loadServiceLabels() {
  whenApp(100, () => {
    call('Services').then(setServiceLabels, () => { /* an older backend: the page's names stay */ });
  });
}
