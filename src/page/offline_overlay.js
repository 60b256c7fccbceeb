// The offline overlay: a full-window card over any page but the panel once
// two probes in a row have failed, or at once when the browser goes offline.
// The panel page keeps working offline by itself and never gets it.
(function () {
  'use strict';
  /*__MV_OFFLINE_JS__*/
  var layer = null;
  var bad = 0;

  // The panel page: https, at most one label before the service domain, the
  // service's port, path exactly /store.
  function isPanel() {
    if (location.pathname !== '/store') return false;
    var o = String(location.origin);
    if (o.indexOf('https://') !== 0) return false;
    var rest = o.slice(8), want = __MV_SUFFIX__;
    if (rest === want) return true;
    var n = rest.length - want.length - 1;
    return n > 0 && rest.slice(n) === '.' + want && /^[a-z0-9-]+$/.test(rest.slice(0, n));
  }

  function show() {
    // The app's page for a refused certificate says what went wrong; "no
    // internet" over it would say something else.
    if (layer || !document.body || document.documentElement.hasAttribute('data-mv-error-page')) {
      return;
    }
    var off = mvOff();
    layer = document.createElement('div');
    layer.id = 'mv-offline';
    layer.setAttribute('dir', off.dir);
    layer.setAttribute('lang', off.lang);
    layer.style.cssText = 'position:fixed;inset:0;z-index:2147483647;' +
        'background:rgba(246,246,248,.97);display:flex;align-items:center;' +
        'justify-content:center;font-family:Vazirmatn,Tahoma,sans-serif;color:#222';
    var card = document.createElement('div');
    card.style.cssText = 'background:#fff;text-align:center;border-radius:24px;' +
        'padding:44px 56px;box-shadow:0 10px 40px rgba(0,0,0,.08)';
    card.innerHTML = off.html;
    layer.appendChild(card);
    document.body.appendChild(layer);
  }

  function hide() {
    if (layer && layer.parentNode) layer.parentNode.removeChild(layer);
    layer = null;
  }

  function check() {
    if (isPanel()) {
      hide();
      return;
    }
    mvNet().then(function (up) {
      if (up) {
        bad = 0;
        hide();
      } else if (++bad >= 2) {
        show();
      }
    });
  }

  window.addEventListener('offline', function () {
    if (!isPanel()) show();
  });
  window.addEventListener('online', check);
  setInterval(function () {
    if (layer || navigator.onLine === false || document.visibilityState === 'visible') check();
  }, __MV_CHECK_MS__);
})();
