// Placeholder page script: shows that own-origin scripts run under the page policy.
document.documentElement.dataset.bridge = window.nimbus ? 'ready' : 'missing';
