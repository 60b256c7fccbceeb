// Isolated-world half of bound functions. The page cannot see this world's
// message handler, and the globals here are not the page's to redefine, so
// the origin posted with each call is the caller's real one. self.origin is
// the document's origin (a same-origin srcdoc frame has its parent's);
// location.origin would give the opaque origin of its about:srcdoc address.
(function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.mvbind;
  if (!handler) return;
  function reply(r) {
    document.dispatchEvent(new CustomEvent('mv-bind-reply', {detail: JSON.stringify(r)}));
  }
  document.addEventListener('mv-bind-call', function (e) {
    var d;
    try {
      d = JSON.parse(e.detail);
    } catch (x) {
      return;
    }
    if (!d || typeof d.id !== 'string') return;
    var msg = JSON.stringify({n: d.n, a: d.a, o: typeof self.origin === 'string' ? self.origin : location.origin, t: window === window.top});
    handler.postMessage(msg).then(
        function (v) {
          reply({id: d.id, ok: true, v: typeof v === 'string' ? v : ''});
        },
        function (err) {
          reply({id: d.id, ok: false, e: String(err && err.message !== undefined ? err.message : err)});
        });
  });
  // The page world holds its calls until it hears from us (bind_core.js).
  function ready() {
    document.dispatchEvent(new CustomEvent('mv-bind-ready'));
  }
  document.addEventListener('mv-bind-hello', ready);
  ready();
})();
