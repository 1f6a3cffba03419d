// Loaded after the dashboard's own script in the copy of the pages that
// tests/stress/faults.sh makes. It writes every change of the sidecar's and ChatGPT's
// status that the back end sends to the console, which the application's bridge passes
// to its log, and runs the commands that state-probe-steps.js lists
// (window.stateProbeSteps: [{ afterMs, command, args }]), logging each reply.
(() => {
  'use strict';

  const last = new Map();
  for (const event of ['sidecar-status', 'chatgpt-status']) {
    window.nimbus.listen(event, (envelope) => {
      const text = JSON.stringify(envelope && envelope.payload);
      if (last.get(event) === text) return;
      last.set(event, text);
      console.info(`state-probe: ${event} ${text}`);
    });
  }

  for (const step of window.stateProbeSteps || []) {
    setTimeout(() => {
      Promise.resolve(window.nimbus.invoke(step.command, step.args || {})).then(
        (reply) => console.info(`state-probe: ${step.command} replied ${JSON.stringify(reply)}`),
        (error) => console.info(`state-probe: ${step.command} failed ${JSON.stringify(String(error))}`),
      );
    }, step.afterMs || 0);
  }
})();
