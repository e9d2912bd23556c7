// The page's entry module.
window.__qvlStarted = true;
