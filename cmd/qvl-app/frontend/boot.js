// Runs first, as a classic script, so that it works even when the page's
// modules cannot load: it records every page error for the self-test and tells
// the native side when the entry module never started.
(function () {
  var errors = [];
  window.__qvlErrors = errors;
  window.addEventListener('error', function (e) {
    var msg = (e && e.message) || (e && e.type) || 'error';
    var file = e && (e.filename || (e.target && e.target !== window && (e.target.src || e.target.href)));
    if (file) msg += ' @ ' + file + ':' + ((e && e.lineno) || 0);
    errors.push(String(msg));
  }, true);
  window.addEventListener('unhandledrejection', function (e) {
    var r = e && e.reason;
    errors.push('unhandled: ' + String((r && r.stack) || r));
  });
  setTimeout(function () {
    if (window.__qvlStarted) return;
    var api = window.API;
    if (!api || typeof api.SelftestDone !== 'function') return;
    try {
      var p = api.SelftestDone(JSON.stringify({
        error: 'app did not start',
        errors: errors,
        userAgent: navigator.userAgent,
      }));
      if (p && typeof p.catch === 'function') p.catch(function () {});
    } catch (err) { /* the native side is gone: nothing to tell */ }
  }, 45000);
})();
