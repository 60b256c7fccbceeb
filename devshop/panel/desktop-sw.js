// The demo shop's service worker. It keeps the panel's shell (the register
// page and its script) so that the panel starts without the internet, and
// keeps product images in 'mv-imgs-v1', where the desktop app looks for
// them. The panel API is left alone: the page decides about those calls.
'use strict';
var SHELL = 'mv-shell-v1';
var IMGS = 'mv-imgs-v1';
// Not /favicon.ico: the desktop app probes the network with it, and a
// stored copy would make a dead server look alive.
var SHELL_FILES = ['/static/panel/store.html', '/static/panel/register.js', '/static/panel/panel.css',
                   '/static/panel/icon.png'];

self.addEventListener('install', function (ev) {
  ev.waitUntil(caches.open(SHELL).then(function (c) { return c.addAll(SHELL_FILES); }).then(function () {
    return self.skipWaiting();
  }));
});

self.addEventListener('activate', function (ev) {
  ev.waitUntil(self.clients.claim());
});

self.addEventListener('message', function (ev) {
  var d = ev.data || {};
  if (d.t === 'mv-sw-clear') {
    // Signed out: nothing of the account stays behind.
    ev.waitUntil(caches.keys().then(function (keys) {
      return Promise.all(keys.map(function (k) { return caches.delete(k); }));
    }));
  }
});

function usable(r) {
  return r && r.ok && !r.redirected;
}

function fromCache(cacheKey, orig) {
  return caches.match(cacheKey, { ignoreSearch: true }).then(function (hit) {
    return hit || orig || new Response('offline', { status: 503, headers: { 'Content-Type': 'text/plain' } });
  });
}

// The network first; the stored copy when it fails, answers 5xx, or is
// slower than `wait` ms (a stuck server must not keep the panel blank).
function networkFirst(req, cacheKey, wait) {
  var net = fetch(req).then(function (r) {
    if (r.type === 'opaqueredirect') return r;
    if (usable(r)) {
      var copy = r.clone();
      caches.open(SHELL).then(function (c) { return c.put(cacheKey, copy); }).catch(function () {});
      return r;
    }
    return r.status >= 500 || r.status === 0 ? fromCache(cacheKey, r) : r;
  }, function () {
    return fromCache(cacheKey);
  });
  if (!wait) return net;
  var slow = new Promise(function (resolve) {
    setTimeout(function () {
      caches.match(cacheKey, { ignoreSearch: true }).then(function (hit) { if (hit) resolve(hit); });
    }, wait);
  });
  return Promise.race([net, slow]);
}

self.addEventListener('fetch', function (ev) {
  var req = ev.request;
  if (req.method !== 'GET') return;
  var url = new URL(req.url);
  if (url.origin !== self.location.origin) return;
  if (req.mode === 'navigate' && url.pathname === '/store') {
    ev.respondWith(networkFirst(req, '/static/panel/store.html', 6000));
    return;
  }
  if (SHELL_FILES.indexOf(url.pathname) >= 0) {
    ev.respondWith(networkFirst(req, url.pathname, 6000));
    return;
  }
  if (url.pathname.indexOf('/store-files/') === 0) {
    // Each new picture has a new name, so a stored one never goes stale.
    ev.respondWith(caches.open(IMGS).then(function (c) {
      return c.match(req, { ignoreSearch: true }).then(function (hit) {
        if (hit) return hit;
        return fetch(req).then(function (r) {
          if (r.ok) c.put(url.pathname, r.clone()).catch(function () {});
          return r;
        });
      });
    }));
  }
});
