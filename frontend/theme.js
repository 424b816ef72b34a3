// The theme before the first paint: the one the user chose in the menu, else
// the system's preference. (A classic script: it runs before the modules.)
(function () {
  var choice = null;
  try {
    choice = localStorage.getItem('kv_theme_choice');
  } catch {
    /* storage may be off */
  }
  var dark = choice
    ? choice === 'dark'
    : !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
})();
