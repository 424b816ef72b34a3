// Service names from the backend's own list; the page's names stand until it answers.
import { call, whenApp } from './bridge.js';
import { setServiceLabels } from './format.js';
import { setServiceHosts } from './links.js';

export function loadServiceLabels() {
  whenApp(100, () => {
    call('Services').then(
      (list) => {
        setServiceLabels(list);
        setServiceHosts(list);
      },
      () => {
        /* an older backend: the page's names stay */
      }
    );
  });
}
