// The page interceptor: registered for every document, active only in the
// top document of the service origin. It answers the panel's API calls from
// the engine, from stored answers or through the outbox; watches the live
// stream; decides whether the app is online; reports the account and the
// service worker; warms the image cache; and performs the requests the engine
// relays through the page. The sync status display (status_display.js) is
// inserted into the same function and shares its state.
//
// The app replaces the configuration object below with the service domain,
// its port and, in tests, shorter timings.
(function () {
  'use strict';
  var CFG = {} /*MV_CFG*/;
  var TM = CFG.times || {};
  function tm(k, d) {
    return typeof TM[k] === 'number' ? TM[k] : d;
  }
  var T_CHECK = tm('check', 4000);
  // While offline the checks come twice as often: the first one that finds
  // the server sends what was queued, and a probe every 2 s is no load for a
  // server that is down.
  var T_CHECK_OFF = tm('checkOffline', Math.min(2000, T_CHECK));
  var T_OK_FRESH = tm('okFresh', 8000);
  var T_PROBE = tm('probe', 10000);
  var T_FALLBACK = tm('fallback', 8000);
  var T_AFTER_WRITE = tm('afterWrite', 6000);
  var T_REPAINT_GAP = tm('repaintGap', 30000);
  var T_REPAINT = tm('repaint', 350);
  var T_QTOAST_GAP = tm('queueToastGap', 2500);
  var T_TOAST = tm('toast', 3200);
  var T_WARM_START = tm('warmStart', 8000);
  var T_WARM_AGAIN = tm('warmAgain', 2000);
  var T_WARM_GAP = tm('warmGap', 40);
  var T_SEND_SYS = tm('sendSys', 15000);
  var T_PAINT = tm('paint', 3000);
  var T_WARM_ON_SYNC = tm('warmOnSync', 1500);
  var MAX_BODY = 6000000;

  // ----- guard -----
  function esc(s) {
    return String(s).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }
  try {
    var originRe = new RegExp('^https://([a-z0-9-]+\\.)?' + esc(CFG.domain || '') +
                              (CFG.port ? ':' + esc(CFG.port) : '') + '$');
    if (!CFG.domain || !originRe.test(location.origin)) return;
    if (window.__mvApi) return;
    if (window.top !== window) return;
  } catch (e) {
    return;
  }

  // ----- state -----
  // Request ids carry a tag of this document's own: an answer still on its
  // way for the document before must not settle a request of this one.
  var tag = (function () {
    try {
      var v = new Uint32Array(2);
      crypto.getRandomValues(v);
      return v[0].toString(36) + v[1].toString(36);
    } catch (e) {
      return Math.random().toString(36).slice(2) + now().toString(36);
    }
  })();
  var seq = 0;
  var pend = {};
  // okAt, lastWrite, repaintAt and qToastAt are mono() times.
  var okAt = -Infinity;
  var lastWrite = -Infinity;
  var repaintAt = {};
  var repaintT = 0;
  var qToastAt = -Infinity;
  var off = false;
  var fails = 0;
  var checking = false;
  var warming = false;
  var warmAgain = false;

  var G = /^\/api\/store\/[0-9a-f]{24}\/(products|categories|pos-shift|pos-shift\/report|pos-shift\/history)(\?.*)?$/;
  var P = /^\/api\/store\/[0-9a-f]{24}\/(pos-codes|pos-order|pos-shift\/open|pos-shift\/cash|pos-shift\/cash\/undo|pos-shift\/close)$/;
  var GC = /^\/api\/(store\/[0-9a-f]{24}(\/.*)?|me|my-shops)$/;
  var GX = /^\/api\/store\/[0-9a-f]{24}\/(live|sync\/|download\/|upload\/|backup\/file|export|sales-report\/export|staff(-requests)?\/[^/]+\/doc\/|orders\/[^/]+\/postex\/label|proformas\/[^/]+\/print|ai-photo|reveal-key)/;
  var W = /^\/api\/store\/([0-9a-f]{24})\//;
  var NOISE = ['sync_ops', 'sync_devices', 'desktop_devices', 'print_jobs', 'print_server', 'pos_held',
               'reviews', 'consults', 'reports', 'staff', 'staff_requests', 'coupons', 'loyalty_points',
               'customer_profiles', 'stock_waitlist'];

  function noop() {}
  function now() {
    return Date.now();
  }
  // For how long ago something happened: unlike Date.now, not moved when
  // the computer's clock is set.
  function mono() {
    return performance.now();
  }
  function sleep(ms) {
    return new Promise(function (r) {
      setTimeout(r, ms);
    });
  }
  function badSt(s) {
    return s === 0 || s === 502 || s === 503 || s === 504 || (s >= 520 && s <= 530);
  }
  function lang() {
    return document.documentElement.getAttribute('lang') || '';
  }
  function L(fa, en, ar) {
    var l = (lang() || navigator.language || 'fa').slice(0, 2);
    return l === 'en' ? en : l === 'ar' ? ar : fa;
  }
  function qsSite() {
    try {
      return new URLSearchParams(location.search).get('site') || '';
    } catch (e) {
      return '';
    }
  }
  // A bound function of the app, as a promise; a missing one rejects.
  function nat(name) {
    var f = window[name];
    var args = Array.prototype.slice.call(arguments, 1);
    if (typeof f !== 'function') return Promise.reject(new Error(name + ' is missing'));
    try {
      return Promise.resolve(f.apply(window, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  // A Response refuses a status outside 200-599 and a body with 204, 205 or
  // 304; the panel's fetch must get an answer all the same, so those are
  // made into what a Response can carry. Throws only if even that fails.
  function jr(status, text) {
    var st = status == null ? 200 : Number(status);
    if (!(st >= 200 && st <= 599)) st = 502;
    st = Math.floor(st);
    var body = st === 204 || st === 205 || st === 304 ? null : text;
    try {
      return new Response(body, {status: st, headers: {'Content-Type': 'application/json'}});
    } catch (e) {
      return new Response(null, {status: 502});
    }
  }
  function offMsg(online) {
    var m = online
        ? L('این کار اینترنت لازم دارد؛ وقتی وصل شدید دوباره بزنید',
            'This needs the internet; try again when you are online',
            'هذا يحتاج إلى الإنترنت؛ حاول مرة أخرى عند الاتصال')
        : L('این بخش هنوز روی این کامپیوتر نیامده؛ با آمدن اینترنت می آید',
            'This part is not on this computer yet; it comes when the internet is back',
            'هذا الجزء غير موجود على هذا الجهاز بعد؛ سيأتي عند عودة الإنترنت');
    return jr(503, JSON.stringify({success: false, offline: true, online_only: online, message: m}));
  }

  // ----- fetch -----
  var of0 = window.fetch;
  function seen(r) {
    if (r && r.status >= 1 && r.status <= 499) okAt = mono();
    return r;
  }
  function of(input, init) {
    return of0.call(window, input, init).then(seen);
  }

  function fromCache(ps) {
    return nat('mvCacheGet', ps, lang()).then(function (a) {
      return a && a.status === 200 ? jr(200, a.body) : null;
    }, function () {
      return null;
    });
  }

  function cachePut(ps, text) {
    if (text.length < MAX_BODY) nat('mvCachePut', ps, text).catch(noop);
  }

  function isJson(r) {
    return /json/i.test(r.headers.get('Content-Type') || '');
  }

  function gget(input, init, ps) {
    if (off) {
      return fromCache(ps).then(function (r) {
        return r || offMsg(false);
      });
    }
    if (mono() - lastWrite < T_AFTER_WRITE) return gnet(input, init, ps);
    return nat('mvCacheExact', ps).then(null, function () {
      return null;
    }).then(function (a) {
      if (a && a.hit) {
        bgRefresh(input, init, ps, a.body);
        return jr(200, a.body);
      }
      return gnet(input, init, ps);
    });
  }

  function gnet(input, init, ps) {
    return new Promise(function (resolve) {
      var settled = false;
      function done(r) {
        if (settled) return;
        settled = true;
        resolve(r);
      }
      // Called without orig (the slow-server timer) it settles only with a
      // stored answer; with orig (a response or null) it always settles.
      function fb(orig) {
        var given = arguments.length > 0;
        fromCache(ps).then(function (r) {
          if (r) done(r);
          else if (given) done(orig || offMsg(false));
        });
      }
      var t = setTimeout(function () {
        fb();
      }, T_FALLBACK);
      of(input, init).then(function (r) {
        clearTimeout(t);
        if (badSt(r.status)) {
          fb(r);
          return;
        }
        if (r.status === 200 && isJson(r)) {
          r.clone().text().then(function (x) {
            cachePut(ps, x);
          }, noop);
        }
        done(r);
      }, function () {
        clearTimeout(t);
        fb(null);
      });
    });
  }

  function bgRefresh(input, init, ps, old) {
    of(input, init).then(function (r) {
      if (r.status !== 200 || !isJson(r)) return;
      return r.text().then(function (x) {
        if (x === old || x.length >= MAX_BODY) return;
        cachePut(ps, x);
        repaintSoon(ps);
      });
    }).catch(noop);
  }

  function repaintSoon(ps) {
    var p = ps.split('?')[0];
    if (repaintAt[p] && mono() - repaintAt[p] < T_REPAINT_GAP) return;
    repaintAt[p] = mono();
    clearTimeout(repaintT);
    repaintT = setTimeout(function () {
      try {
        if (typeof window.mvRepaintTab === 'function') window.mvRepaintTab();
      } catch (e) {}
    }, T_REPAINT);
  }

  function hdrs(h) {
    var out = {};
    try {
      if (!h) return out;
      if (typeof Headers !== 'undefined' && h instanceof Headers) {
        h.forEach(function (v, k) {
          out[k] = v;
        });
      } else if (Array.isArray(h)) {
        h.forEach(function (kv) {
          out[String(kv[0])] = String(kv[1]);
        });
      } else {
        Object.keys(h).forEach(function (k) {
          out[k] = String(h[k]);
        });
      }
    } catch (e) {
      return {};
    }
    return out;
  }

  function uuid() {
    try {
      if (window.crypto && crypto.randomUUID) return crypto.randomUUID();
    } catch (e) {}
    var r = '';
    while (r.length < 12) r += Math.random().toString(36).slice(2);
    return 'k' + now().toString(36) + r.slice(0, 12);
  }

  function qToast() {
    if (mono() - qToastAt < T_QTOAST_GAP) return;
    qToastAt = mono();
    var text = L('روی همین کامپیوتر ثبت شد، با آمدن اینترنت ارسال می شود',
                 'Saved on this computer, it will be sent when the internet is back',
                 'تم الحفظ على هذا الجهاز، وسيرسل عند عودة الإنترنت');
    try {
      if (typeof window.showToast === 'function') {
        window.showToast(text);
        return;
      }
      var t = document.createElement('div');
      t.className = 'mv-qtoast';
      t.style.cssText = 'position:fixed;bottom:60px;left:50%;transform:translateX(-50%);' +
          'z-index:2147483000;background:#2b2b33;color:#fff;padding:10px 18px;border-radius:12px;' +
          'font:bold 13px Vazirmatn,Tahoma,sans-serif';
      t.textContent = text;
      (document.body || document.documentElement).appendChild(t);
      setTimeout(function () {
        t.remove();
      }, T_TOAST);
    } catch (e) {}
  }

  function enq(method, ps, body, h, key) {
    return nat('mvEnqueue', method, ps, body, JSON.stringify(h), key, lang()).then(function (a) {
      a = a || {};
      if (a.status === 200) qToast();
      return jr(a.status || 503, a.body == null || a.body === '' ? '{}' : a.body);
    }, function () {
      throw new TypeError('Failed to fetch');
    });
  }

  function dirty(site) {
    lastWrite = mono();
    var name = typeof window.mvSyncDirtyWrite === 'function' ? 'mvSyncDirtyWrite' : 'mvSyncDirty';
    nat(name, site).catch(noop);
  }

  function gwrite(input, init, method, ps, site) {
    var body = init ? init.body : undefined;
    var text = body === undefined || body === null || typeof body === 'string';
    return nat('mvWritePlan', method, ps).then(null, function () {
      return 'online';
    }).then(function (plan) {
      if (plan === 'online' || !text) {
        if (off) return offMsg(true);
        return of(input, init).then(function (r) {
          dirty(site);
          return r;
        }, function () {
          return offMsg(true);
        });
      }
      // Our key is the queued row's reference: a key of the panel's own would
      // be joined with it into one header and match neither.
      var h = hdrs(init && init.headers);
      Object.keys(h).forEach(function (k) {
        if (k.toLowerCase() === 'idempotency-key') delete h[k];
      });
      var key = uuid();
      if (plan === 'queue' || off) return enq(method, ps, body || '', h, key);
      var n = Object.assign({}, init || {});
      var h2 = Object.assign({}, h);
      h2['Idempotency-Key'] = key;
      n.headers = h2;
      return of(input, n).then(function (r) {
        if (badSt(r.status)) return enq(method, ps, body || '', h, key);
        dirty(site);
        return r;
      }, function () {
        return enq(method, ps, body || '', h, key);
      });
    });
  }

  window.fetch = function (input, init) {
    var u, method, ps;
    try {
      u = new URL(typeof input === 'string' ? input : input.url, document.baseURI);
      method = String((init && init.method) || (typeof input !== 'string' && input.method) || 'GET')
                   .toUpperCase();
      ps = u.pathname + u.search;
      var same = u.origin === location.origin;
      if (same && ((method === 'GET' && G.test(ps)) || (method === 'POST' && P.test(u.pathname)))) {
        var body = init && typeof init.body === 'string' ? init.body : '';
        var id = 'a' + tag + '.' + ++seq;
        return new Promise(function (resolve, reject) {
          pend[id] = {resolve: resolve, reject: reject};
          nat('mvApi', id, method, ps, body, lang()).catch(function () {
            delete pend[id];
            resolve(of(input, init));
          });
        });
      }
      if (same && method === 'GET' && typeof input === 'string' && GC.test(u.pathname) &&
          !GX.test(u.pathname)) {
        return gget(input, init, ps);
      }
      var m = same && method !== 'GET' && method !== 'HEAD' ? W.exec(u.pathname) : null;
      if (m) {
        var site = m[1];
        if (typeof input === 'string') return gwrite(input, init, method, ps, site);
        return of(input, init).then(function (r) {
          dirty(site);
          return r;
        });
      }
    } catch (e) {}
    return of(input, init);
  };

  // ----- live stream -----
  if (window.EventSource) {
    var ES0 = window.EventSource;
    var ES = function (url, cfg) {
      var es = arguments.length > 1 ? new ES0(url, cfg) : new ES0(url);
      try {
        var m = /\/api\/store\/([0-9a-f]{24})\/live/.exec(String(url));
        if (m) {
          var site = m[1];
          es.addEventListener('message', function (e) {
            var t = '';
            try {
              var d = JSON.parse(e.data);
              t = d && d.t != null ? String(d.t) : '';
            } catch (x) {}
            if (NOISE.indexOf(t) >= 0) return;
            nat('mvSyncDirty', site).catch(noop);
            lastWrite = mono();
          });
        }
      } catch (e) {}
      return es;
    };
    ES.prototype = ES0.prototype;
    ES.CONNECTING = 0;
    ES.OPEN = 1;
    ES.CLOSED = 2;
    window.EventSource = ES;
  }

  // ----- engine answers and notices -----
  window.__mvApi = {
    done: function (id, status, text) {
      var p = pend[id];
      if (!p) return;
      delete pend[id];
      try {
        p.resolve(jr(status, text));
      } catch (e) {
        p.reject(new TypeError('Failed to fetch'));
      }
    },
  };
  window.__mvOrigFetch = of;
  window.__mvFullOffline = true;
  window.__mvOff = off;
  window.mvIsOffline = function () {
    return off;
  };

  window.__mvLocalChanged = function (site, change) {
    try {
      if (qsSite() !== site) return;
      if (typeof window.mvLiveQueue === 'function') {
        if (change && (change.products || change.deleted)) window.mvLiveQueue('products');
        if (change && change.cats === true) window.mvLiveQueue('categories');
      }
      warm(site);
    } catch (e) {}
  };

  // ----- image warm-up -----
  // An address as the cache compares it when told to ignore the query.
  function bare(u) {
    var x = new URL(u, location.href);
    return x.origin + x.pathname;
  }

  function warm(site) {
    try {
      if (!site || !window.caches || !navigator.serviceWorker || !navigator.serviceWorker.controller ||
          off) {
        return;
      }
      if (warming) {
        warmAgain = true;
        return;
      }
      warming = true;
    } catch (e) {
      return;
    }
    function fin() {
      warming = false;
      if (warmAgain) {
        warmAgain = false;
        setTimeout(function () {
          warm(site);
        }, T_WARM_AGAIN);
      }
    }
    // What is stored is listed once per run: a look-up per image would hand
    // the page every stored picture, hundreds of them, after each change of
    // the catalogue.
    Promise.all([nat('mvImageList', site), caches.open('mv-imgs-v1')]).then(function (v) {
      return v[1].keys().then(function (stored) {
        var seen = new Set();
        stored.forEach(function (r) {
          seen.add(bare(r.url));
        });
        var list = (v[0] || []).filter(function (u) {
          if (typeof u !== 'string' || u.indexOf('/store-files/') !== 0) return false;
          var b;
          try {
            b = bare(u);
          } catch (e) {
            return false;
          }
          if (seen.has(b)) return false;
          seen.add(b);
          return true;
        });
        function worker() {
          if (off || !list.length) return Promise.resolve();
          return of(list.shift(), {credentials: 'same-origin'}).then(function (r) {
            return r.arrayBuffer();
          }).catch(noop).then(function () {
            return sleep(T_WARM_GAP);
          }).then(worker);
        }
        return Promise.all([worker(), worker(), worker()]);
      });
    }).then(fin, fin);
  }

  // ----- connectivity -----
  function probe() {
    if (navigator.onLine === false) return Promise.resolve(false);
    if (mono() - okAt < T_OK_FRESH) return Promise.resolve(true);
    return new Promise(function (resolve) {
      var t = setTimeout(function () {
        resolve(false);
      }, T_PROBE);
      of('/favicon.ico?mvnet=' + now(), {cache: 'no-store'}).then(function (r) {
        clearTimeout(t);
        resolve(r.status >= 1 && r.status <= 499);
      }, function () {
        clearTimeout(t);
        resolve(false);
      });
    });
  }

  // An answer that never comes counts as no report, so that one lost call
  // cannot stop the checks for the rest of the page's life.
  function osNet() {
    return new Promise(function (resolve) {
      var t = setTimeout(function () {
        resolve(-1);
      }, T_PROBE);
      nat('mvOsNet').then(function (v) {
        clearTimeout(t);
        resolve(v === 0 || v === 1 ? v : -1);
      }, function () {
        clearTimeout(t);
        resolve(-1);
      });
    });
  }

  // The periodic checks, at the pace of the current state; a change of state
  // starts the new pace from that moment.
  var checkT = 0;
  function schedule() {
    clearTimeout(checkT);
    checkT = setTimeout(function () {
      check();
      schedule();
    }, off ? T_CHECK_OFF : T_CHECK);
  }

  function setOff(v) {
    if (v === off) return;
    off = v;
    window.__mvOff = v;
    schedule();
    try {
      window.dispatchEvent(new CustomEvent('mv-net', {detail: {offline: v}}));
    } catch (e) {}
  }

  function check() {
    if (checking) return;
    checking = true;
    Promise.all([probe(), osNet()]).then(function (v) {
      var res;
      if (v[0]) {
        fails = 0;
        res = true;
      } else if (navigator.onLine === false) {
        res = false;
      } else {
        fails++;
        res = fails < (v[1] === 0 ? 1 : v[1] === 1 ? 3 : 2);
      }
      checking = false;
      nat('mvNetState', res).catch(noop);
      setOff(!res);
    }, function () {
      checking = false;
    });
  }

  window.__mvOsNetChanged = function () {
    fails = 0;
    check();
  };
  // The first check waits for the end of the document-start scripts, so
  // that it does not hold up the document's own.
  setTimeout(check, 0);
  schedule();
  window.addEventListener('online', check);
  window.addEventListener('offline', check);
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') check();
  });

  // ----- account and service worker -----
  function me() {
    of('/api/me', {credentials: 'include', cache: 'no-store'}).then(function (r) {
      return r.json();
    }).then(function (j) {
      if (!j) return;
      if (j.loggedIn === true) {
        nat('mvAccount', String(j.mobile || ''), String(j.fullName || j.username || '')).catch(noop);
      } else if (j.loggedIn === false) {
        nat('mvAccount', '', '').catch(noop);
        var c = navigator.serviceWorker && navigator.serviceWorker.controller;
        if (c) c.postMessage({t: 'mv-sw-clear'});
      }
    }).catch(noop);
  }

  function sw() {
    if (!navigator.serviceWorker) return;
    navigator.serviceWorker.register('/desktop-sw.js', {scope: '/'}).then(function () {
      return navigator.serviceWorker.ready;
    }).then(function () {
      var site = qsSite();
      if (location.pathname === '/store' && site && !off) {
        nat('mvPanelReady', location.href).catch(noop);
      } else {
        nat('mvDiag', 'sw ready, not panel: ' + location.pathname + location.search + ' off=' +
                          (off ? 'true' : 'false')).catch(noop);
      }
    }).catch(function (e) {
      nat('mvDiag', 'sw error: ' + String(e)).catch(noop);
    });
  }

  // ----- the relay's page side -----
  window.__mvRelay = function (id, m, p, b, h) {
    var o = {method: m, credentials: 'include', cache: 'no-store', redirect: 'manual', headers: {}};
    if (m !== 'GET') {
      if (!(m === 'DELETE' && !b)) o.body = b || '{}';
      o.headers['Content-Type'] = 'application/json';
    }
    if (h) {
      Object.keys(h).forEach(function (k) {
        o.headers[k] = h[k];
      });
    }
    of(p, o).then(function (r) {
      var st = r.type === 'opaqueredirect' ? 302 : r.status;
      return r.text().then(function (t) {
        nat('mvRelayDone', id, st, t, '').catch(noop);
      });
    }).catch(function (e) {
      var why = (e && e.message) || (e != null && String(e)) || 'error';
      nat('mvRelayDone', id, 0, '', why).catch(noop);
    });
  };

  /*MV_STATUS_DISPLAY*/

  // ----- boot -----
  function boot() {
    me();
    sw();
    var site = qsSite();
    if (location.pathname === '/store' && site) {
      nat('mvSyncSite', site).catch(noop);
      setTimeout(function () {
        warm(site);
      }, T_WARM_START);
      setTimeout(function () {
        sendSys(site);
      }, T_SEND_SYS);
    }
    nat('mvSyncStatus').then(function (s) {
      if (s) {
        last = s;
        paint();
      }
    }).catch(noop);
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', boot);
  } else {
    boot();
  }
})();
