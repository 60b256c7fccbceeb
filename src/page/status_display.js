  // ----- sync status display and device report -----
  // Inserted into interceptor.js: uses its off, of, nat, L and warm. Texts
  // that come from outside (server messages, counts) are set as text only.
  var last = null;
  var chip = null;
  var chipMade = false;
  var pill = null;
  var lastWarmAt = 0;
  var FONT = 'Vazirmatn,Tahoma,sans-serif';

  function pad2(n) {
    return (n < 10 ? '0' : '') + n;
  }
  function hhmm(ms) {
    if (!ms) return '';
    var d = new Date(ms);
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }
  function num(v) {
    var n = Number(v);
    return isFinite(n) ? n : 0;
  }

  // The engine's notice while the account's database cannot be opened
  // (locked, unwritable: "database: " and the reason). Nothing is kept on
  // this computer then, so neither "Synced" nor "Offline" would be true.
  function dbDown(s) {
    return typeof s.notice === 'string' && s.notice.indexOf('database: ') === 0;
  }
  // One wording for that state, on the chip, the pill and the sheet.
  function dbDownText() {
    return '⚠ ' + L('پایگاه داده این کامپیوتر در دسترس نیست', 'Local database unavailable',
                    'قاعدة البيانات المحلية غير متاحة');
  }

  // [background, text colour, text] for the status, first rule that holds.
  function look(s) {
    var c = num(s.conflicts), p = num(s.pending);
    if (c > 0) return ['#fde8e8', '#c62828', '⚠ ' + String(c) + ' ' + L('کار پذیرفته نشد', 'not accepted', 'لم يقبل')];
    if (s.auth_needed) {
      return ['#fde8e8', '#c62828',
              '⚠ ' + L('دوباره وارد شوید تا ارسال شود', 'Sign in again to send', 'سجل الدخول مرة أخرى للإرسال')];
    }
    if (dbDown(s)) return ['#fde8e8', '#c62828', dbDownText()];
    if (s.offline) {
      return ['#fff3dc', '#9a5b00', '📴 ' + L('بی اینترنت', 'Offline', 'بدون إنترنت') +
              (p > 0 ? ' · ' + String(p) + ' ' + L('در صف', 'queued', 'بالانتظار') : '')];
    }
    if (p > 0) {
      return ['#e6f0ff', '#1d4ed8', (s.syncing ? '⟳ ' : '⏳ ') + String(p) + ' ' +
              L('کار در صف ارسال', 'waiting to send', 'بانتظار الإرسال')];
    }
    if (s.warming && !s.warm_at) {
      return ['#e6f0ff', '#1d4ed8', '⬇ ' + L('دریافت همه بخش ها برای کار بی اینترنت',
                                             'Downloading everything for offline use',
                                             'تنزيل كل الأقسام للعمل بدون إنترنت')];
    }
    return ['#e5f5eb', '#1e7a45', '✓ ' + L('همگام', 'Synced', 'متزامن') +
            (s.last_ok_at ? ' · ' + hhmm(s.last_ok_at) : '')];
  }

  function paint() {
    if (!document.body || !last) return;
    if (!chip || !document.contains(chip)) {
      chip = null;
      var sub = document.getElementById('saTabSub');
      if (sub && sub.parentNode) {
        chip = document.createElement('span');
        chip.id = 'mvSyncChip';
        chip.style.cssText = 'display:inline-flex;align-items:center;gap:4px;margin-inline-start:10px;' +
            'padding:2px 10px;border-radius:999px;font-weight:800;font-size:11.5px;font-family:' + FONT +
            ';cursor:pointer;vertical-align:middle;white-space:nowrap';
        chip.addEventListener('click', sheet);
        sub.parentNode.appendChild(chip);
        chipMade = true;
      }
    }
    var lk = look(last);
    if (chip) {
      chip.style.background = lk[0];
      chip.style.color = lk[1];
      chip.textContent = lk[2];
      chip.title = L('آخرین دریافت کامل: ', 'Last full download: ', 'آخر تنزيل كامل: ') +
          (last.warm_at ? hhmm(last.warm_at) : '-');
    }
    var bad = num(last.conflicts) > 0 || !!last.auth_needed || dbDown(last);
    if (chip || !(num(last.pending) > 0 || bad)) {
      if (pill) pill.remove();
      pill = null;
      return;
    }
    if (!pill || !document.contains(pill)) {
      pill = document.createElement('div');
      pill.id = 'mvSyncPill';
      pill.style.cssText = 'position:fixed;bottom:14px;left:14px;z-index:2147483000;padding:7px 14px;' +
          'border-radius:999px;color:#fff;font:bold 12.5px ' + FONT + ';cursor:pointer;' +
          'box-shadow:0 4px 16px rgba(0,0,0,.18);user-select:none;-webkit-user-select:none';
      pill.addEventListener('click', sheet);
      document.body.appendChild(pill);
    }
    pill.style.background = bad ? '#d93636' : last.offline ? '#c77d00' : '#2f7d4f';
    pill.textContent = lk[2];
  }

  setInterval(function () {
    if (last && !chipMade) paint();
  }, T_PAINT);

  var KINDS = {
    sale: ['فروش', 'Sale', 'بيع'],
    shift_open: ['باز کردن صندوق', 'Open register', 'فتح الصندوق'],
    shift_close: ['بستن صندوق', 'Close register', 'إغلاق الصندوق'],
    cash: ['ورود/خروج پول', 'Cash in/out', 'إدخال/إخراج نقد'],
    cash_undo: ['برگرداندن', 'Undo', 'تراجع'],
    http: ['تغییر در پنل', 'Panel change', 'تغيير في اللوحة'],
  };

  function el(tag, css, text) {
    var e = document.createElement(tag);
    if (css) e.style.cssText = css;
    if (text != null) e.textContent = String(text);
    return e;
  }

  function sheet() {
    var s = last || {};
    var layer = el('div', 'position:fixed;inset:0;z-index:2147483001;background:rgba(0,0,0,.35);' +
                   'display:flex;align-items:center;justify-content:center;font-family:' + FONT);
    layer.id = 'mvSheet';
    // The direction of the sheet's own texts, not of the page: English texts
    // in a right-to-left panel would have their punctuation on the wrong side.
    layer.lang = L('fa', 'en', 'ar');
    layer.dir = L('rtl', 'ltr', 'rtl');
    function close() {
      layer.remove();
    }
    layer.addEventListener('click', function (e) {
      if (e.target === layer) close();
    });
    var box = el('div', 'background:#fff;color:#222;border-radius:18px;padding:22px 24px;' +
                 'width:min(440px,92vw);max-height:80vh;overflow:auto;box-shadow:0 12px 40px rgba(0,0,0,.25)');
    box.appendChild(el('div', 'font-weight:900;font-size:16px',
                       L('همگام سازی با سرور', 'Sync with the server', 'المزامنة مع الخادم')));
    var para = el('div', 'font-size:13.5px;line-height:2;color:#555');
    // With no database nothing is queued or sent, online or not.
    [dbDown(s) ? dbDownText() : s.offline
         ? L('اینترنت قطع است؛ همه بخش ها از همین کامپیوتر کار می کنند و فروش ها و تغییرها با آمدن اینترنت خودشان ارسال می شوند.',
             'No internet; every section works from this computer and sales and changes are sent by themselves when the internet is back.',
             'لا يوجد إنترنت؛ كل الأقسام تعمل من هذا الجهاز وترسل المبيعات والتغييرات تلقائيا عند عودة الإنترنت.')
         : L('در حال ارسال به سرور', 'Sending to the server', 'جار الإرسال إلى الخادم'),
     L('در صف: ', 'Waiting: ', 'بالانتظار: ') + String(num(s.pending)),
     L('آخرین همگام سازی: ', 'Last sync: ', 'آخر مزامنة: ') + (s.last_ok_at ? hhmm(s.last_ok_at) : '-'),
     L('آخرین دریافت کامل همه بخش ها: ', 'Last full download of all sections: ', 'آخر تنزيل كامل لكل الأقسام: ') +
         (s.warm_at ? hhmm(s.warm_at) : '-')].forEach(function (line, i) {
      var d = para.appendChild(el('div', '', line));
      if (i === 0) d.id = 'mvSheetState';
    });
    box.appendChild(para);
    // The engine's last problem (a database set aside or not opened): the
    // one place the cashier learns that sales are not kept on this computer.
    if (s.notice) {
      var nt = el('div', 'margin-top:10px;padding:8px 10px;border-radius:10px;background:#fff3dc;' +
                  'color:#9a5b00;font-size:12.5px;line-height:1.8;direction:ltr;text-align:left;' +
                  'overflow-wrap:anywhere', s.notice);
      nt.id = 'mvNotice';
      box.appendChild(nt);
    }
    var cf = el('div');
    cf.id = 'mvCf';
    box.appendChild(cf);
    var row = el('div', 'display:flex;gap:8px;margin-top:16px');
    var now_ = el('button', 'flex:1;height:40px;border:0;border-radius:11px;background:var(--pur,#6d4aff);' +
                  'color:#fff;font-weight:800;font-size:13.5px;font-family:inherit;cursor:pointer',
                  L('ارسال الان', 'Send now', 'أرسل الآن'));
    now_.id = 'mvNow';
    now_.addEventListener('click', function () {
      nat('mvSyncNow').catch(noop);
      close();
    });
    var cl = el('button', 'flex:1;height:40px;border:1px solid #ddd;border-radius:11px;background:#fff;' +
                'color:#222;font-weight:800;font-size:13.5px;font-family:inherit;cursor:pointer',
                L('بستن', 'Close', 'إغلاق'));
    cl.id = 'mvCl';
    cl.addEventListener('click', close);
    row.appendChild(now_);
    row.appendChild(cl);
    box.appendChild(row);
    layer.appendChild(box);
    document.body.appendChild(layer);

    if (num(s.conflicts) > 0) {
      nat('mvSyncConflicts').then(function (list) {
        if (!document.getElementById('mvCf')) return;
        cf.appendChild(el('div', 'margin-top:12px;font-weight:800;color:#d93636;font-size:13.5px',
                          L('این کارها را سرور نپذیرفت:', 'The server did not accept these:', 'لم يقبل الخادم هذه:')));
        (list || []).forEach(function (c) {
          var item = el('div', 'border:1px solid #eee;border-radius:10px;padding:8px 10px;margin-top:6px;' +
                        'font-size:12.5px;line-height:1.9');
          item.className = 'mvCfItem';
          // Kinds come from the outbox; one named like an Object member
          // ("constructor") must still read as itself.
          var k = Object.prototype.hasOwnProperty.call(KINDS, c.kind) ? KINDS[c.kind] : null;
          var label = k ? L(k[0], k[1], k[2]) : String(c.kind || '');
          item.appendChild(el('b', '', label + (c.number ? ' ' + c.number : '')));
          item.appendChild(document.createTextNode(' · ' + new Date(num(c.at)).toLocaleString('en-GB')));
          item.appendChild(el('div', 'color:#777', c.message == null ? '' : c.message));
          cf.appendChild(item);
        });
        var ack = el('button', 'margin-top:10px;height:36px;padding:0 16px;border:1px solid #ddd;' +
                     'border-radius:10px;background:#fff;font-weight:800;font-family:inherit;cursor:pointer',
                     L('دیدم', 'Got it', 'فهمت'));
        ack.id = 'mvAck';
        ack.addEventListener('click', function () {
          nat('mvSyncAck').catch(noop);
          close();
        });
        cf.appendChild(ack);
      }, noop);
    }
  }

  window.__mvSync = function (s) {
    last = s || {};
    paint();
    if (s && s.warm_at && s.warm_at !== lastWarmAt) {
      var first = lastWarmAt === 0;
      lastWarmAt = s.warm_at;
      var site = qsSite();
      if (!(first && s.warming) && location.pathname === '/store' && site) {
        setTimeout(function () {
          warm(site);
        }, T_WARM_ON_SYNC);
      }
    }
  };

  // The machine description reaches the server once, and again whenever it
  // changes; failures are retried at the next page load.
  function sendSys(site) {
    if (off || typeof window.mvSystemInfo !== 'function') return;
    nat('mvSystemInfo').then(function (v) {
      var rep = v == null ? '{}' : JSON.stringify(v);
      var key = 'mv_sysinfo_sent:' + site;
      try {
        if (localStorage.getItem(key) === rep) return;
      } catch (e) {}
      return of('/api/store/' + site + '/sync/device', {
        method: 'POST',
        credentials: 'include',
        headers: {'Content-Type': 'application/json'},
        body: rep,
      }).then(function (r) {
        if (r.status >= 200 && r.status <= 299) {
          try {
            localStorage.setItem(key, rep);
          } catch (e) {}
        }
      });
    }).catch(noop);
  }
