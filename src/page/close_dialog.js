// The page's close question: window.mvAskClose, called by the app when the
// user closes the window. It tells the app that the page has the question
// (mvCloseAsked, which stops the native box) and shows one dialog; Yes quits
// through mvQuit. Runs in every document, acts in the top frame only.
(function () {
  'use strict';
  if (window.top !== window) return;

  var TEXTS = {
    fa: ['خروج از برنامه؟', 'مطمئنید می خواهید برنامه بسته شود؟', 'نه، بمانم', 'بله، خروج', 'rtl'],
    ar: ['إغلاق البرنامج؟', 'هل أنت متأكد أنك تريد إغلاق البرنامج؟', 'لا، ابقَ', 'نعم، إغلاق', 'rtl'],
    en: ['Close the app?', 'Are you sure you want to close the app?', 'No, stay', 'Yes, close', 'ltr']
  };

  function language() {
    var l = (document.documentElement && document.documentElement.getAttribute('lang')) ||
        navigator.language || 'en';
    return String(l).slice(0, 2).toLowerCase();
  }

  function button(id, label, filled) {
    var b = document.createElement('button');
    b.id = id;
    b.type = 'button';
    b.textContent = label;
    b.style.cssText = 'flex:1;height:42px;border-radius:11px;font-weight:800;' +
        'font-size:13.5px;font-family:inherit;cursor:pointer;' +
        (filled ? 'background:#5B47FB;color:#fff;border:0;'
                : 'background:#fff;color:#222;border:1px solid #ddd;');
    return b;
  }

  window.mvAskClose = function () {
    try {
      if (typeof window.mvCloseAsked === 'function') {
        var p = window.mvCloseAsked();
        if (p && typeof p.catch === 'function') p.catch(function () {});
      }
    } catch (e) {}
    if (document.getElementById('mvQuitAsk') || !document.body) return;
    var t = TEXTS[language()] || TEXTS.en;

    var overlay = document.createElement('div');
    overlay.id = 'mvQuitAsk';
    overlay.setAttribute('dir', t[4]);
    // One below the offline overlay, which stays on top of everything.
    overlay.style.cssText = 'position:fixed;inset:0;z-index:2147483646;' +
        'background:rgba(8,6,14,.55);display:flex;align-items:center;' +
        'justify-content:center;font-family:Vazirmatn,Tahoma,"Segoe UI",sans-serif;';

    var card = document.createElement('div');
    card.style.cssText = 'background:#fff;color:#222;border-radius:18px;' +
        'padding:22px 24px;width:min(380px,90vw);box-shadow:0 12px 40px rgba(0,0,0,.25);';

    var title = document.createElement('div');
    title.style.cssText = 'font-weight:900;font-size:16px;margin-bottom:8px;';
    title.textContent = t[0];

    var question = document.createElement('div');
    question.style.cssText = 'font-size:13.5px;color:#666;line-height:1.9;margin-bottom:16px;';
    question.textContent = t[1];

    var row = document.createElement('div');
    row.style.cssText = 'display:flex;gap:8px;';
    var no = button('mvQaNo', t[2], true);
    var yes = button('mvQaYes', t[3], false);
    row.appendChild(no);
    row.appendChild(yes);

    card.appendChild(title);
    card.appendChild(question);
    card.appendChild(row);
    overlay.appendChild(card);

    function dismiss() {
      if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
    }
    no.addEventListener('click', dismiss);
    overlay.addEventListener('click', function (e) {
      if (e.target === overlay) dismiss();
    });
    yes.addEventListener('click', function () {
      try {
        var p = window.mvQuit();
        if (p && typeof p.catch === 'function') p.catch(function () {});
      } catch (e) {}
    });

    document.body.appendChild(overlay);
    no.focus();
  };
})();
