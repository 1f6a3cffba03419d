// The notice window's card. The window's initialisation script leaves the notice in
// window.__notice ({ body, edge, title, tone }) before this script runs; the only way
// back to the application is closing this window through the bridge.
(() => {
  const given = window.__notice;
  const notice = given !== null && typeof given === 'object' ? given : {};
  const text = (value, fallback) => (typeof value === 'string' ? value : fallback);

  const card = document.getElementById('notice');
  document.getElementById('title').textContent = text(notice.title, '');
  document.getElementById('body').textContent = text(notice.body, '');
  card.dataset.tone = text(notice.tone, 'info');
  card.dataset.edge = text(notice.edge, 'top');

  requestAnimationFrame(() => card.classList.add('shown'));

  // The window closes at once; if the shell refuses, there is nothing the page can do.
  document.getElementById('close').addEventListener('click', () => {
    try {
      Promise.resolve(window.nimbus.closeWindow()).catch(() => {});
    } catch {
      // No bridge (the page opened outside the application): nothing to close.
    }
  });
})();
