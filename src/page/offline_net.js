// mvOff and mvNet, shared by the offline overlay and the offline page. The
// application fills in the marked settings (texts through jsStr).
function mvOff() {
  var lang = String(navigator.language || 'en').slice(0, 2).toLowerCase();
  if (lang === 'fa') return {lang: 'fa', dir: 'rtl', html: __MV_CARD_FA__};
  if (lang === 'ar') return {lang: 'ar', dir: 'rtl', html: __MV_CARD_AR__};
  return {lang: lang || 'en', dir: 'ltr', html: __MV_CARD_EN__};
}

// True when the service (or this page's own origin, when it is the
// service's) answers a favicon request with anything at all, an opaque
// answer included; false when offline, on a network error, or after the
// time-out.
function mvNet() {
  if (navigator.onLine === false) return Promise.resolve(false);
  var origin = String(location.origin);
  var base = origin.indexOf(__MV_DOMAIN__) !== -1 ? origin : __MV_ORIGIN__;
  var url = base + '/favicon.ico?mvnet=' + Date.now();
  return new Promise(function (resolve) {
    var settled = false;
    // A probe given up on is aborted, so that it gives its connection back:
    // a hung service otherwise holds one per probe until the browser's
    // connections to it are all taken.
    var abort = typeof AbortController === 'function' ? new AbortController() : null;
    function settle(v) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(v);
    }
    var timer = setTimeout(function () {
      settle(false);
      if (abort) abort.abort();
    }, __MV_NET_TIMEOUT_MS__);
    try {
      fetch(url, {mode: 'no-cors', cache: 'no-store', signal: abort ? abort.signal : undefined}).then(function () {
        settle(true);
      }, function () {
        settle(false);
      });
    } catch (e) {
      settle(false);
    }
  });
}
