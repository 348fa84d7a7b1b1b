(function () {
  'use strict';
  var key = new URLSearchParams(location.search).get('key');
  var main = document.getElementById('app');
  main.textContent = key ? 'desktop' : 'browser';
})();
