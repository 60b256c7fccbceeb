// Page side of bound functions: each wrapper calls __mvBindCall, which hands
// the call to the binding's isolated world through a DOM event and waits for
// the answer event with the same id. Registered once per document, before
// every wrapper.
(function () {
  'use strict';
  if (window.__mvBindCall) return;
  var pending = {};
  var seq = 0;
  // The isolated world's bridge may start after this document's first
  // scripts: calls made before it answers the greeting wait here, or they
  // would be posted to nobody and never settle.
  var ready = false;
  var queued = [];
  function send(detail) {
    document.dispatchEvent(new CustomEvent('mv-bind-call', {detail: detail}));
  }
  document.addEventListener('mv-bind-ready', function () {
    if (ready) return;
    ready = true;
    var q = queued;
    queued = [];
    q.forEach(send);
  });
  document.addEventListener('mv-bind-reply', function (e) {
    var d;
    try {
      d = JSON.parse(e.detail);
    } catch (x) {
      return;
    }
    var p = d && pending[d.id];
    if (!p) return;
    delete pending[d.id];
    if (!d.ok) {
      p.reject(new Error(d.e));
      return;
    }
    var v;
    try {
      v = d.v === '' ? undefined : JSON.parse(d.v);
    } catch (x) {
      p.reject(new Error('bad answer'));
      return;
    }
    p.resolve(v);
  });
  Object.defineProperty(window, '__mvBindCall', {
    value: function (name, args) {
      return new Promise(function (resolve, reject) {
        var id = 'c' + ++seq;
        var detail;
        try {
          detail = JSON.stringify({id: id, n: name, a: Array.prototype.slice.call(args)});
        } catch (x) {
          reject(new Error('arguments are not JSON'));
          return;
        }
        pending[id] = {resolve: resolve, reject: reject};
        if (ready) send(detail);
        else queued.push(detail);
      });
    },
  });
  // A bridge that started first answers this; one that starts later
  // announces itself.
  document.dispatchEvent(new CustomEvent('mv-bind-hello'));
})();
