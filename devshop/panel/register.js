// The demo shop's register: product grid, cart and sale, shift open and
// close, cash in and out with undo, shift report and history. It talks to
// the shop's API with the page's ordinary fetch, as a real panel does, and
// uses the desktop app's functions only when they are there.
(function () {
  'use strict';
  var qs = new URLSearchParams(location.search);
  var site = qs.get('site') || '';
  var lang = qs.get('lang') === 'en' ? 'en' : 'fa';
  document.documentElement.lang = lang;
  document.documentElement.dir = lang === 'en' ? 'ltr' : 'rtl';

  var T = {
    fa: {
      tabSell: 'فروش', tabShift: 'شیفت و صندوق', tabHistory: 'تاریخچه شیفت ها', search: 'جستجوی نام، کد یا کد کوتاه',
      all: 'همه', inStock: 'موجود', outStock: 'ناموجود', allCats: 'همه دسته ها', cart: 'سبد خرید', discount: 'تخفیف',
      pay: 'پرداخت', cash: 'نقد', card: 'کارت', cheque: 'چک', total: 'جمع', sell: 'ثبت فروش', printRaw: 'چاپ رسید',
      printPic: 'چاپ تصویر رسید', opening: 'موجودی اول صندوق', openShift: 'باز کردن صندوق', cashMove: 'ورود و خروج پول',
      amount: 'مبلغ', cashIn: 'ورود', cashOut: 'خروج', kDeposit: 'واریز', kExpense: 'هزینه', kWithdraw: 'برداشت',
      note: 'توضیح', record: 'ثبت', closeShift: 'بستن صندوق', counted: 'پول شمرده شده', report: 'گزارش شیفت',
      num: 'شماره', state: 'وضعیت', openedAt: 'باز شده', diff: 'اختلاف', undo: 'برگرداندن', empty: 'سبد خالی است',
      stock: 'موجودی', noShift: 'صندوق بسته است', shiftNo: 'شیفت شماره', expected: 'پول مورد انتظار', sales: 'فروش ها',
      open: 'باز', closed: 'بسته', order: 'فاکتور', noPrinter: 'چاپگری پیدا نشد', printed: 'به چاپگر فرستاده شد',
      update: 'نسخه تازه آماده است؛ راه اندازی دوباره', offline: 'بدون اینترنت', payIn: 'ورود پول', payOut: 'خروج پول',
      page: 'صفحه', products: 'کالا', store: 'فروشگاه نمونه مروان', tabProducts: 'کالاها', name: 'نام',
      code: 'کد', price: 'قیمت', save: 'ذخیره'
    },
    en: {
      tabSell: 'Sell', tabShift: 'Shift and cash', tabHistory: 'Shift history', search: 'Search name, code or short code',
      all: 'All', inStock: 'In stock', outStock: 'Out of stock', allCats: 'All categories', cart: 'Cart', discount: 'Discount',
      pay: 'Payment', cash: 'Cash', card: 'Card', cheque: 'Cheque', total: 'Total', sell: 'Record sale', printRaw: 'Print receipt',
      printPic: 'Print receipt picture', opening: 'Opening float', openShift: 'Open register', cashMove: 'Cash in and out',
      amount: 'Amount', cashIn: 'In', cashOut: 'Out', kDeposit: 'Deposit', kExpense: 'Expense', kWithdraw: 'Withdrawal',
      note: 'Note', record: 'Record', closeShift: 'Close register', counted: 'Counted cash', report: 'Shift report',
      num: 'No.', state: 'State', openedAt: 'Opened', diff: 'Difference', undo: 'Undo', empty: 'The cart is empty',
      stock: 'Stock', noShift: 'The register is closed', shiftNo: 'Shift no.', expected: 'Expected cash', sales: 'Sales',
      open: 'open', closed: 'closed', order: 'Order', noPrinter: 'No printer found', printed: 'Sent to the printer',
      update: 'A new version is ready; restart', offline: 'Offline', payIn: 'Cash in', payOut: 'Cash out',
      page: 'Page', products: 'products', store: 'Morvane demo shop', tabProducts: 'Products', name: 'Name',
      code: 'Code', price: 'Price', save: 'Save'
    }
  }[lang];

  var $ = function (id) { return document.getElementById(id); };
  var el = function (tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  };
  var fmt = function (n) { return Number(n || 0).toLocaleString(lang === 'en' ? 'en-US' : 'fa-IR'); };
  var when = function (ms) { return ms ? new Date(ms).toLocaleString(lang === 'en' ? 'en-GB' : 'fa-IR') : '-'; };
  var pname = function (p) { return (lang === 'en' && p.nameEn) || p.name || ''; };
  var has = function (name) { return typeof window[name] === 'function'; };
  var quiet = function (p) { if (p && p.catch) p.catch(function () {}); };

  document.querySelectorAll('[data-t]').forEach(function (e) { e.textContent = T[e.dataset.t] || e.dataset.t; });
  document.querySelectorAll('[data-ph]').forEach(function (e) { e.placeholder = T[e.dataset.ph] || ''; });

  var toastT = 0;
  window.showToast = function (text) {
    var t = $('toast');
    t.textContent = String(text == null ? '' : text);
    t.style.display = 'block';
    clearTimeout(toastT);
    toastT = setTimeout(function () { t.style.display = 'none'; }, 3200);
  };

  function signIn() {
    location.href = '/login?next=' + encodeURIComponent(location.pathname + location.search);
  }

  function api(path, opt) {
    return fetch('/api/store/' + site + path, opt || {}).then(function (r) {
      return r.text().then(function (txt) {
        var j = {};
        try { j = JSON.parse(txt); } catch (e) { j = {}; }
        if (r.status === 401) signIn();
        return { status: r.status, body: j || {} };
      });
    }, function () {
      return { status: 0, body: { success: false, message: T.offline } };
    });
  }

  function post(path, body) {
    return api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  }

  // ----- state -----
  var st = { tab: 'sell', page: 1, per: 24, total: 0, products: [], cats: [], cart: [], shift: null,
             hpage: 1, lastSale: null };

  // ----- catalogue -----
  function loadCats() {
    return api('/categories').then(function (r) {
      if (!r.body.success) return;
      st.cats = r.body.categories || [];
      var sel = $('cat'), cur = sel.value;
      sel.textContent = '';
      var all = el('option', '', T.allCats);
      all.value = '';
      sel.appendChild(all);
      st.cats.forEach(function (c) {
        var o = el('option', '', (c.parentId ? '— ' : '') + ((lang === 'en' && c.nameEn) || c.name));
        o.value = c.id;
        sel.appendChild(o);
      });
      sel.value = cur;
    });
  }

  function loadProducts() {
    var q = new URLSearchParams({ q: $('q').value.trim(), page: String(st.page), per: String(st.per),
                                  category: $('cat').value, status: $('status').value });
    return api('/products?' + q.toString()).then(function (r) {
      if (!r.body.success) {
        if (r.body.message) window.showToast(r.body.message);
        return;
      }
      st.products = r.body.products || [];
      st.total = r.body.total || 0;
      drawGrid();
    });
  }

  function drawGrid() {
    var g = $('grid');
    g.textContent = '';
    st.products.forEach(function (p) {
      var c = el('div', 'prod' + (p.quantity > 0 ? '' : ' out'));
      var img = el('img');
      img.alt = '';
      img.loading = 'lazy';
      if (p.image) img.src = p.image;
      c.appendChild(img);
      c.appendChild(el('div', 'n', pname(p)));
      c.appendChild(el('div', 'p', fmt(p.price)));
      c.appendChild(el('div', 'q', T.stock + ': ' + fmt(p.quantity) + (p.shortCode ? ' · #' + p.shortCode : '')));
      c.addEventListener('click', function () { addToCart(p); });
      g.appendChild(c);
    });
    var pages = Math.max(1, Math.ceil(st.total / st.per));
    $('pageInfo').textContent = T.page + ' ' + fmt(st.page) + ' / ' + fmt(pages) + ' · ' + fmt(st.total) + ' ' + T.products;
    $('prev').disabled = st.page <= 1;
    $('next').disabled = st.page >= pages;
  }

  // ----- cart and sale -----
  function addToCart(p) {
    var line = st.cart.find(function (l) { return l.p.id === p.id; });
    if (line) line.qty += 1; else st.cart.push({ p: p, qty: 1 });
    drawCart();
  }

  function cartTotal() {
    var s = st.cart.reduce(function (a, l) { return a + l.p.price * l.qty; }, 0);
    var d = Math.min(Math.max(parseInt($('discount').value, 10) || 0, 0), s);
    return s - d;
  }

  function drawCart() {
    var box = $('lines');
    box.textContent = '';
    if (!st.cart.length) box.appendChild(el('div', 'muted', T.empty));
    st.cart.forEach(function (l, i) {
      var row = el('div', 'line');
      row.appendChild(el('span', 'n', pname(l.p)));
      var minus = el('button', '', '−');
      minus.addEventListener('click', function () { l.qty -= 1; if (l.qty <= 0) st.cart.splice(i, 1); drawCart(); });
      var plus = el('button', '', '+');
      plus.addEventListener('click', function () { l.qty += 1; drawCart(); });
      row.appendChild(minus);
      row.appendChild(el('span', '', fmt(l.qty)));
      row.appendChild(plus);
      row.appendChild(el('span', '', fmt(l.p.price * l.qty)));
      box.appendChild(row);
    });
    $('sum').textContent = fmt(cartTotal());
    $('sell').disabled = !st.cart.length;
  }

  function sell() {
    if (!st.cart.length) return;
    var body = {
      items: st.cart.map(function (l) { return { product_id: l.p.id, qty: l.qty, price: l.p.price, name: l.p.name }; }),
      discount: parseInt($('discount').value, 10) || 0,
      pay: $('pay').value
    };
    $('sell').disabled = true;
    post('/pos-order', body).then(function (r) {
      var b = r.body;
      if (b.message) window.showToast(b.message + (b.order_number ? ' · ' + T.order + ' ' + b.order_number : ''));
      if (b.success) {
        st.lastSale = { number: b.order_number, lines: b.lines || body.items, total: b.total != null ? b.total : cartTotal(),
                        offline: !!b.offline };
        st.cart = [];
        $('discount').value = 0;
        drawCart();
        drawLastSale();
        refresh();
      } else {
        drawCart();
        if (b.need_shift) showTab('shift');
      }
    });
  }

  function drawLastSale() {
    var s = st.lastSale;
    $('lastSale').classList.toggle('hidden', !s);
    if (!s) return;
    $('lastSaleText').textContent = T.order + ' ' + s.number + ' · ' + T.total + ' ' + fmt(s.total);
    var canPrint = has('mvPrinters');
    $('printRaw').disabled = !(canPrint && has('mvPrintRaw'));
    $('printPic').disabled = !(canPrint && has('mvPrintImage'));
  }

  function receiptText(s) {
    var out = [T.store, T.order + ' ' + s.number, new Date().toLocaleString('en-GB'), ''];
    (s.lines || []).forEach(function (l) { out.push((l.name || l.product_id) + '  x' + l.qty + '  ' + (l.price * l.qty)); });
    out.push('', T.total + ': ' + s.total, '', '');
    return out.join('\n');
  }

  function b64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function pickPrinter() {
    return window.mvPrinters().then(function (list) {
      list = list || [];
      var p = list.find(function (x) { return x && x.default; }) || list[0];
      if (!p) throw new Error(T.noPrinter);
      return p.name;
    });
  }

  // The toast says it went; the line under the buttons says what went where,
  // so that one print can be told from the next.
  function printed(what, printer) {
    window.showToast(T.printed);
    $('lastPrint').textContent = what + ' → ' + printer;
  }

  function printRaw() {
    var s = st.lastSale;
    if (!s) return;
    var printer;
    pickPrinter().then(function (name) {
      printer = name;
      var text = new TextEncoder().encode(receiptText(s));
      var bytes = new Uint8Array(text.length + 5);
      bytes.set([0x1b, 0x40]);            // initialise
      bytes.set(text, 2);
      bytes.set([0x1d, 0x56, 0x01], text.length + 2);  // cut
      return window.mvPrintRaw(name, b64(bytes));
    }).then(function () { printed(T.printRaw, printer); }, function (e) { window.showToast(String(e && e.message || e)); });
  }

  function printPicture() {
    var s = st.lastSale;
    if (!s) return;
    var printer;
    pickPrinter().then(function (name) {
      printer = name;
      return has('mvPaperSize') ? window.mvPaperSize(name).catch(function () { return { w: 80 }; }) : { w: 80 };
    }).then(function (paper) {
      var lines = receiptText(s).split('\n');
      var w = Math.max(200, Math.round((paper && paper.w || 80) * 8));
      var c = document.createElement('canvas');
      c.width = w;
      c.height = 40 + lines.length * 34;
      var g = c.getContext('2d');
      g.fillStyle = '#fff';
      g.fillRect(0, 0, c.width, c.height);
      g.fillStyle = '#000';
      g.font = '24px Vazirmatn, Tahoma, sans-serif';
      g.textAlign = 'center';
      lines.forEach(function (t, i) { g.fillText(t, w / 2, 40 + i * 34); });
      var data = c.toDataURL('image/png').split(',')[1];
      return window.mvPrintImage(printer, data);
    }).then(function () { printed(T.printPic, printer); }, function (e) { window.showToast(String(e && e.message || e)); });
  }

  // ----- shift -----
  function loadShift() {
    return api('/pos-shift').then(function (r) {
      if (!r.body.success) return;
      st.shift = r.body.shift || null;
      drawShift();
    });
  }

  function drawShift() {
    var s = st.shift;
    $('shiftState').textContent = s ? T.shiftNo + ' ' + fmt(s.number) + ' · ' + T.expected + ' ' + fmt(s.expected) : T.noShift;
    $('shiftOpenBox').classList.toggle('hidden', !!s);
    $('shiftBox').classList.toggle('hidden', !s);
    if (!s) return;
    var t = s.totals || {};
    var info = $('shiftInfo');
    info.textContent = '';
    [[T.shiftNo, fmt(s.number)], [T.openedAt, when(s.opened_at)], [T.opening, fmt(s.opening)],
     [T.sales, fmt(t.sales)], [T.total, fmt(t.total)], [T.cash, fmt(t.cash)], [T.card, fmt(t.card)],
     [T.payIn, fmt(t.pay_in)], [T.payOut, fmt(t.pay_out)], [T.expected, fmt(s.expected)]].forEach(function (kv) {
      var row = el('div', 'line');
      row.appendChild(el('span', 'n', kv[0]));
      row.appendChild(el('b', '', kv[1]));
      info.appendChild(row);
    });
    var box = $('entries');
    box.textContent = '';
    (s.entries || []).forEach(function (e) {
      var row = el('div', 'line' + (e.undone ? ' undone' : ''));
      row.appendChild(el('span', 'n', (e.type === 'in' ? T.cashIn : T.cashOut) + ' · ' + fmt(e.amount) + (e.note ? ' · ' + e.note : '')));
      if (!e.undone) {
        var u = el('button', '', T.undo);
        u.addEventListener('click', function () { shiftWrite('/pos-shift/cash/undo', { id: e.id }); });
        row.appendChild(u);
      }
      box.appendChild(row);
    });
  }

  function shiftWrite(path, body) {
    return post(path, body).then(function (r) {
      var b = r.body;
      if (b.message) window.showToast(b.message);
      if (b.success) {
        if ('shift' in b) st.shift = b.shift || null;
        drawShift();
        if (b.closed) drawReport($('report'), b.closed);
        loadShift();
      }
      return b;
    });
  }

  function drawReport(box, s) {
    box.textContent = '';
    if (!s) return;
    var t = s.totals || {};
    var rows = [[T.shiftNo, fmt(s.number)], [T.state, s.status === 'open' ? T.open : T.closed],
                [T.openedAt, when(s.opened_at)], [T.opening, fmt(s.opening)], [T.sales, fmt(t.sales)],
                [T.total, fmt(t.total)], [T.cash, fmt(t.cash)], [T.card, fmt(t.card)], [T.payIn, fmt(t.pay_in)],
                [T.payOut, fmt(t.pay_out)], [T.expected, fmt(s.expected)]];
    if (s.status !== 'open') rows.push([T.counted, fmt(s.counted)], [T.diff, fmt(s.diff)]);
    rows.forEach(function (kv) {
      var row = el('div', 'line');
      row.appendChild(el('span', 'n', kv[0]));
      row.appendChild(el('b', '', kv[1]));
      box.appendChild(row);
    });
  }

  function loadReport(id, box) {
    return api('/pos-shift/report?id=' + encodeURIComponent(id)).then(function (r) {
      if (r.body.success) drawReport(box, r.body.shift);
      else { box.textContent = r.body.message || ''; }
    });
  }

  // ----- history -----
  function loadHistory() {
    return api('/pos-shift/history?page=' + st.hpage).then(function (r) {
      var b = r.body;
      var tb = $('histRows');
      tb.textContent = '';
      if (!b.success) { if (b.message) window.showToast(b.message); return; }
      (b.shifts || []).forEach(function (s) {
        var tr = el('tr');
        [fmt(s.number), s.status === 'open' ? T.open : T.closed, when(s.opened_at),
         fmt((s.totals || {}).total), s.status === 'open' ? '-' : fmt(s.diff)].forEach(function (v) { tr.appendChild(el('td', '', v)); });
        tr.style.cursor = 'pointer';
        tr.addEventListener('click', function () { loadReport(s.id, $('histReport')); });
        tb.appendChild(tr);
      });
      var pages = Math.max(1, Math.ceil((b.total || 0) / (b.per || 20)));
      $('hpage').textContent = T.page + ' ' + fmt(st.hpage) + ' / ' + fmt(pages);
      $('hprev').disabled = st.hpage <= 1;
      $('hnext').disabled = st.hpage >= pages;
    });
  }

  // ----- product editing: an ordinary panel write -----
  function loadProductRows() {
    var q = new URLSearchParams({ q: $('pq').value.trim(), per: '50', sort: 'name' });
    return api('/products?' + q.toString()).then(function (r) {
      var tb = $('prodRows');
      tb.textContent = '';
      (r.body.products || []).forEach(function (p) {
        var tr = el('tr');
        tr.dataset.id = p.id;
        tr.appendChild(el('td', '', pname(p)));
        tr.appendChild(el('td', '', p.code || ''));
        var price = el('input');
        price.type = 'number';
        price.className = 'price';
        price.value = p.price;
        var qty = el('input');
        qty.type = 'number';
        qty.className = 'qty';
        qty.value = p.quantity;
        var save = el('button', 'pri', T.save);
        save.addEventListener('click', function () {
          save.disabled = true;
          api('/products/' + p.id, { method: 'PUT', headers: { 'Content-Type': 'application/json' },
                                     body: JSON.stringify({ price: Number(price.value) || 0, quantity: Number(qty.value) || 0 }) })
            .then(function (res) {
              save.disabled = false;
              window.showToast(res.body.message || (res.body.success ? T.save : T.offline));
            });
        });
        [price, qty, save].forEach(function (x) { var td = el('td'); td.appendChild(x); tr.appendChild(td); });
        tb.appendChild(tr);
      });
    });
  }

  // ----- tabs, repaint, live -----
  function showTab(tab) {
    st.tab = tab;
    ['sell', 'shift', 'history', 'products'].forEach(function (t) { $('tab-' + t).classList.toggle('hidden', t !== tab); });
    document.querySelectorAll('nav.tabs button').forEach(function (b) { b.classList.toggle('on', b.dataset.tab === tab); });
    var name = { sell: T.tabSell, shift: T.tabShift, history: T.tabHistory, products: T.tabProducts }[tab];
    $('saTabTitle').textContent = name;
    if (has('mvSetTitle')) quiet(window.mvSetTitle(T.store + ' · ' + name));
    refresh();
  }

  function refresh() {
    if (st.tab === 'sell') { loadProducts(); loadShift(); }
    if (st.tab === 'shift') { loadShift(); loadReport('current', $('report')); }
    if (st.tab === 'history') loadHistory();
    if (st.tab === 'products') loadProductRows();
  }

  window.mvRepaintTab = refresh;

  var liveKinds = {}, liveT = 0;
  window.mvLiveQueue = function (kind) {
    liveKinds[kind] = true;
    clearTimeout(liveT);
    liveT = setTimeout(function () {
      var k = liveKinds;
      liveKinds = {};
      if (k.categories) loadCats();
      if (k.products && st.tab === 'sell') loadProducts();
      if (k.products && st.tab === 'products') loadProductRows();
      if (k.pos_shift) loadShift();
    }, 400);
  };

  function live() {
    if (!window.EventSource) return;
    var es = new EventSource('/api/store/' + site + '/live');
    es.onmessage = function (ev) {
      var t = '';
      try { t = JSON.parse(ev.data).t || ''; } catch (e) { t = ''; }
      if (t === 'products' || t === 'categories' || t === 'pos_shift') window.mvLiveQueue(t);
    };
  }

  // ----- the desktop app, when the panel runs inside it -----
  function desktop() {
    if (window.MorvaneDesktop && window.MorvaneDesktop.version) $('who').title = 'Morvane ' + window.MorvaneDesktop.version;
    if (has('mvSetCaption')) quiet(window.mvSetCaption('#6d4aff'));
    if (has('mvSetHome')) quiet(window.mvSetHome(location.href));
    if (has('mvSetIcon')) {
      fetch('/static/panel/icon.png').then(function (r) { return r.arrayBuffer(); }).then(function (buf) {
        return window.mvSetIcon(b64(new Uint8Array(buf)));
      }).catch(function () {});
    }
    window.mvUpdateReady = function (status, version) {
      if (status !== 'ready') return;
      $('updBtn').textContent = T.update + ' (' + version + ')';
      $('upd').classList.remove('hidden');
      // For the app's restart tests: &autorestart=1 presses the button at once.
      if (/[?&]autorestart=1(&|$)/.test(location.search) && has('mvRestart')) quiet(window.mvRestart());
    };
    $('updBtn').addEventListener('click', function () { if (has('mvRestart')) quiet(window.mvRestart()); });
    if (has('mvSelfUpdate')) {
      fetch('/api/desktop/latest', { credentials: 'same-origin' }).then(function (r) { return r.json(); }).then(function (j) {
        if (j && j.version) return window.mvSelfUpdate(j.version);
      }).catch(function () {});
    }
  }

  // For the app's kill tests: &autosell=1 sells one unit of the first product
  // in stock over and over, through the register's own request, each sale
  // tagged, and writes every answer to the app's diagnostic log (mvDiag)
  // before it makes the next sale. A closed register is opened first.
  function autosell() {
    if (!/[?&]autosell=1(&|$)/.test(location.search) || !has('mvDiag')) return;
    var n = 0;
    var again = function () { setTimeout(next, 150); };
    function next() {
      var p = st.products.find(function (x) { return x.quantity > 0; });
      if (!p) return again();
      var tag = 'as-' + Date.now() + '-' + (n++);
      post('/pos-order', { items: [{ product_id: p.id, qty: 1, price: p.price, name: p.name }], pay: 'cash', tag: tag })
        .then(function (r) {
          var b = r.body || {};
          if (b.need_shift) return post('/pos-shift/open', { opening: 0 });
          return window.mvDiag('autosell ' + (b.success ? 'saved ' : 'refused ') + tag + ' ' + (b.client_ref || r.status) +
                               (b.offline ? ' offline' : ''));
        }).then(again, again);
    }
    next();
  }

  // ----- start -----
  function start() {
    $('q').addEventListener('input', function () { st.page = 1; clearTimeout(start.qT); start.qT = setTimeout(loadProducts, 250); });
    $('cat').addEventListener('change', function () { st.page = 1; loadProducts(); });
    $('status').addEventListener('change', function () { st.page = 1; loadProducts(); });
    $('prev').addEventListener('click', function () { if (st.page > 1) { st.page -= 1; loadProducts(); } });
    $('next').addEventListener('click', function () { st.page += 1; loadProducts(); });
    $('hprev').addEventListener('click', function () { if (st.hpage > 1) { st.hpage -= 1; loadHistory(); } });
    $('hnext').addEventListener('click', function () { st.hpage += 1; loadHistory(); });
    $('discount').addEventListener('input', drawCart);
    $('pq').addEventListener('input', function () { clearTimeout(start.pT); start.pT = setTimeout(loadProductRows, 250); });
    $('sell').addEventListener('click', sell);
    $('printRaw').addEventListener('click', printRaw);
    $('printPic').addEventListener('click', printPicture);
    $('openShift').addEventListener('click', function () { shiftWrite('/pos-shift/open', { opening: Number($('opening').value) || 0 }); });
    $('cashBtn').addEventListener('click', function () {
      shiftWrite('/pos-shift/cash', { amount: Number($('cashAmount').value) || 0, type: $('cashType').value,
                                      kind: $('cashKind').value, note: $('cashNote').value }).then(function (b) {
        if (b.success) { $('cashAmount').value = ''; $('cashNote').value = ''; }
      });
    });
    $('closeShift').addEventListener('click', function () {
      shiftWrite('/pos-shift/close', { counted: Number($('counted').value) || 0, note: $('closeNote').value });
    });
    $('reportBtn').addEventListener('click', function () { loadReport('current', $('report')); });
    document.querySelectorAll('nav.tabs button').forEach(function (b) {
      b.addEventListener('click', function () { showTab(b.dataset.tab); });
    });
    fetch('/api/me', { credentials: 'include', cache: 'no-store' }).then(function (r) { return r.json(); }).then(function (me) {
      if (me && me.loggedIn === false) return signIn();
      if (me && me.fullName) $('who').textContent = me.fullName;
    }).catch(function () {});
    $('saTabSub').textContent = T.store;
    drawCart();
    // The live stream opens once the first screen is drawn: the register
    // must not wait for it, and a headless check counts an open stream as
    // a load that never ends.
    var first = { '#shift': 'shift', '#history': 'history', '#products': 'products' }[location.hash] || 'sell';
    loadCats().then(function () { showTab(first); }).then(function () { setTimeout(live, 2000); });
    desktop();
    autosell();
    if (navigator.serviceWorker) navigator.serviceWorker.register('/desktop-sw.js', { scope: '/' }).catch(function () {});
  }

  if (!site) {
    fetch('/api/my-shops').then(function (r) { return r.json(); }).then(function (j) {
      var s = j && j.shops && j.shops[0];
      if (s) location.replace('/store?site=' + s.id + (lang === 'en' ? '&lang=en' : ''));
    }).catch(function () {});
    return;
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start); else start();
})();
