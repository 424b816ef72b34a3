// The page has one theme; set it before the first paint.
document.documentElement.setAttribute('data-theme', 'light');
try { localStorage.setItem('kv_theme', 'light'); } catch (e) { /* storage may be off */ }
