// Light and dark: the system's preference until the user chooses one in the
// menu; the choice is kept in the page's storage.
const CHOICE_KEY = 'kv_theme_choice';
const query = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
const listeners = [];

function stored() {
  try {
    return localStorage.getItem(CHOICE_KEY);
  } catch {
    return null;
  }
}

export function currentTheme() {
  const c = stored();
  if (c === 'dark' || c === 'light') return c;
  return query && query.matches ? 'dark' : 'light';
}

// Sets the root's attribute from the choice or the system (and the key the
// page has always kept for the theme shown).
export function applyTheme() {
  const t = currentTheme();
  document.documentElement.setAttribute('data-theme', t);
  try {
    localStorage.setItem('kv_theme', t);
  } catch {
    /* storage may be off */
  }
  listeners.forEach((fn) => fn(t));
}

export function chooseTheme(t) {
  try {
    localStorage.setItem(CHOICE_KEY, t);
  } catch {
    /* this page only */
  }
  applyTheme();
}

export function onThemeChange(fn) {
  listeners.push(fn);
}

// Without a choice the page follows the system as it changes.
if (query) {
  const follow = () => {
    if (!stored()) applyTheme();
  };
  if (query.addEventListener) query.addEventListener('change', follow);
  else if (query.addListener) query.addListener(follow);
}
