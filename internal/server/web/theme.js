// Theme choice. Loaded without deferral in the head so the saved theme applies before first paint.
(() => {
  'use strict';
  const RF = (window.RF = window.RF || {});
  const KEY = 'skeldrin.theme';
  const CHOICES = ['system', 'light', 'dark'];
  let current = 'system';

  function saved() {
    try {
      const v = window.localStorage.getItem(KEY);
      return v === 'light' || v === 'dark' ? v : null;
    } catch (err) {
      console.warn('theme: browser storage unavailable', err);
      return null;
    }
  }

  function save(choice) {
    try {
      if (choice === 'system') {
        window.localStorage.removeItem(KEY);
      } else {
        window.localStorage.setItem(KEY, choice);
      }
    } catch (err) {
      console.warn('theme: could not save the choice; it holds for this tab only', err);
    }
  }

  function markButtons() {
    for (const b of document.querySelectorAll('[data-theme-choice]')) {
      b.setAttribute(
          'aria-pressed', b.getAttribute('data-theme-choice') === current ? 'true' : 'false');
    }
  }

  function apply(choice) {
    current = CHOICES.includes(choice) ? choice : 'system';
    if (current === 'system') {
      document.documentElement.removeAttribute('data-theme');
    } else {
      document.documentElement.setAttribute('data-theme', current);
    }
    markButtons();
  }

  // A ?theme= on the address wins for this load only; it is never saved.
  function initial() {
    const q = new URLSearchParams(window.location.search).get('theme');
    if (q !== null && CHOICES.includes(q)) return q;
    return saved() || 'system';
  }

  RF.theme = () => current;

  RF.setTheme = (choice) => {
    apply(choice);
    save(current);
  };

  apply(initial());

  document.addEventListener('DOMContentLoaded', () => {
    markButtons();
    for (const b of document.querySelectorAll('[data-theme-choice]')) {
      b.addEventListener('click', () => RF.setTheme(b.getAttribute('data-theme-choice')));
    }
  });
})();
