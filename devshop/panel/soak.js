// The soak driver (scripts/soak), served as the panel page (/store?soak=1):
// a page of the shop that keeps the till
// busy for a given time, as a cashier would but faster: sales, cash
// movements, other panel writes and reads, each through the page's own
// fetch, so the desktop app's interceptor and engine answer them as they
// would the panel's. It reports through the app's diagnostic log
// (mvDiag): progress lines "soak {...}", one "soak-fail ..." line per write
// not answered as saved, and "soak-end {...}" once its time is up and
// nothing waits. Every write carries its own id ("soak" member), so the
// shop's state tells which were applied and how often.
//
// Every `shift` operations (400) the register closes and opens its shift,
// as at a change of cashier, with nothing else under way: a shift that never
// closed would make every answer about it grow all day.
//
// Query: site, seconds (run time), gap (ms between operations), inflight
// (most operations waiting at once), report (ms between progress lines),
// shift (operations per shift), hold (ms without new work after a memory
// sample's mark).
(function () {
  'use strict';
  var qs = new URLSearchParams(location.search);
  var site = qs.get('site') || '';
  var seconds = Number(qs.get('seconds')) || 120;
  var gap = Number(qs.get('gap')) || 200;
  var maxIn = Number(qs.get('inflight')) || 4;
  var every = Number(qs.get('report')) || 5000;
  var perShift = Number(qs.get('shift')) || 400;
  var changing = false, shifts = 0;
  var base = '/api/store/' + site;
  // 20 operations a round: 12 sales, 2 cash movements, 2 panel writes and
  // 4 reads (engine and cached).
  var ROUND = ['sale', 'sale', 'read_products', 'sale', 'cash', 'sale', 'write', 'sale', 'read_shift',
               'sale', 'sale', 'read_customers', 'sale', 'cash', 'sale', 'write', 'sale', 'read_orders',
               'sale', 'sale'];
  var products = [];
  var n = 0, inflight = 0, saved = 0, failed = 0, reads = 0, readFail = 0, offlineSaved = 0;
  var t0 = 0, stopAt = 0, ended = false, pending = -1;
  var out = document.getElementById('out');

  function diag(s) {
    if (typeof window.mvDiag === 'function') {
      try {
        Promise.resolve(window.mvDiag(s)).catch(function () {});
      } catch (e) {}
    }
  }
  function json(r) {
    return r.text().then(function (t) {
      var j = null;
      try {
        j = JSON.parse(t);
      } catch (e) {}
      return {status: r.status, body: j || {}};
    });
  }
  function post(path, body, method) {
    return fetch(base + path, {method: method || 'POST', headers: {'Content-Type': 'application/json'},
                               body: JSON.stringify(body)}).then(json);
  }
  function get(path) {
    return fetch(base + path).then(json);
  }

  function loadProducts() {
    return get('/products?per=50&page=1').then(function (r) {
      var list = (r.body && r.body.products) || [];
      products = list.filter(function (p) {
        return p && p.id && Number(p.price) > 0;
      });
      if (!products.length) throw new Error('no products yet');
    });
  }
  function openShift() {
    return post('/pos-shift/open', {opening: 1000, soak: 'open'}).then(function (r) {
      if (!r.body.success) throw new Error('shift not opened: ' + r.status);
    });
  }
  function retry(f, what) {
    return f().catch(function (e) {
      diag('soak-wait ' + what + ' ' + (e && e.message));
      return new Promise(function (res) {
        setTimeout(res, 1000);
      }).then(function () {
        return retry(f, what);
      });
    });
  }

  function write(kind, id) {
    if (kind === 'sale') {
      var p = products[n % products.length];
      return post('/pos-order', {items: [{product_id: p.id, qty: 1, price: p.price, name: p.name}],
                                 discount: 0, pay: 'cash', soak: id});
    }
    if (kind === 'cash') {
      return post('/pos-shift/cash', {amount: 5, type: n % 2 ? 'in' : 'out', kind: 'expense',
                                      note: id, soak: id});
    }
    // A panel write that is neither an engine route nor online-only: sent
    // at once with a key when the shop answers, queued otherwise. Twenty
    // customers rewritten in turn, so the shop's list stays short.
    return post('/customers', {id: 'soak-c' + (n % 20), name: 'Soak ' + (n % 20), soak: id});
  }
  function read(kind) {
    var path = {read_products: '/products?per=24&page=' + (1 + n % 5), read_shift: '/pos-shift',
                read_customers: '/customers', read_orders: '/orders?page=1'}[kind];
    return get(path);
  }

  function one() {
    n++;
    var kind = ROUND[n % ROUND.length];
    var id = 'sk' + n;
    inflight++;
    var isRead = kind.indexOf('read_') === 0;
    var p = isRead ? read(kind) : write(kind, id);
    p.then(function (r) {
      if (isRead) {
        reads++;
        if (r.status !== 200) readFail++;
        return;
      }
      if (r.body && r.body.success === true) {
        saved++;
        if (r.body.offline || r.body.queued) offlineSaved++;
      } else {
        failed++;
        diag('soak-fail ' + id + ' ' + kind + ' ' + r.status + ' ' + String(r.body && r.body.message).slice(0, 120));
      }
    }, function (e) {
      if (isRead) {
        reads++;
        readFail++;
        return;
      }
      failed++;
      diag('soak-fail ' + id + ' ' + kind + ' thrown ' + String(e && e.message).slice(0, 120));
    }).then(function () {
      inflight--;
    });
  }

  // Close and open the shift once nothing is waiting; not counted among
  // the operations (scripts/soak tells them by number).
  function changeShift() {
    if (inflight > 0) {
      setTimeout(changeShift, 50);
      return;
    }
    shifts++;
    post('/pos-shift/close', {counted: 0, note: 'soak shift ' + shifts}).then(function (r) {
      if (!r.body.success) diag('soak-shift close ' + r.status + ' ' + String(r.body.message).slice(0, 80));
      return retry(openShift, 'shift');
    }, function () {
      return retry(openShift, 'shift');
    }).then(function () {
      changing = false;
    });
  }

  // scripts/soak's memory samples: the collector marks each one in the page
  // (__mvDiagCollectAt) and the driver starts nothing for HOLD ms after it,
  // so that a sample sees what the page keeps at rest, not work under way.
  var HOLD = Number(qs.get('hold')) || 3000;
  function holding() {
    var at = window.__mvDiagCollectAt;
    return typeof at === 'number' && performance.now() - at < HOLD;
  }

  function tick() {
    if (performance.now() >= stopAt) return;
    if (holding()) {
      setTimeout(tick, gap);
      return;
    }
    if (!changing && n > 0 && n % perShift === 0 && shifts < n / perShift) {
      changing = true;
      changeShift();
    }
    if (!changing && inflight < maxIn) one();
    setTimeout(tick, gap);
  }

  function status() {
    if (typeof window.mvSyncStatus !== 'function') return Promise.resolve();
    return Promise.resolve(window.mvSyncStatus()).then(function (s) {
      if (s && typeof s.pending === 'number') pending = s.pending;
    }, function () {});
  }
  function line() {
    return JSON.stringify({t: Math.round((performance.now() - t0) / 1000), ops: n, saved: saved,
                           failed: failed, offline: offlineSaved, reads: reads, read_fail: readFail,
                           inflight: inflight, pending: pending, shifts: shifts, off: !!window.__mvOff});
  }
  function report() {
    status().then(function () {
      var l = line();
      out.textContent = l;
      if (!ended && performance.now() >= stopAt && inflight === 0 && pending === 0) {
        ended = true;
        diag('soak-end ' + l);
      } else {
        diag((ended ? 'soak-end ' : 'soak ') + l);
      }
    });
  }

  function start() {
    if (!window.__mvApi) {
      diag('soak-wait the app interceptor is not here');
      setTimeout(start, 1000);
      return;
    }
    retry(loadProducts, 'products').then(function () {
      return retry(openShift, 'shift');
    }).then(function () {
      t0 = performance.now();
      stopAt = t0 + seconds * 1000;
      diag('soak-start ' + JSON.stringify({products: products.length, seconds: seconds, gap: gap}));
      setInterval(report, every);
      tick();
    });
  }
  // The live stream, as the panel keeps it open: the app watches it.
  try {
    new EventSource(base + '/live');
  } catch (e) {}
  start();
})();
