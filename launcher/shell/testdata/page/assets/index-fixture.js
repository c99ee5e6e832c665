// A small stand-in for the launcher's page, used by the shell's tests: it
// speaks the same transport as the real page, reports uncaught errors to the
// launcher log and keeps every event the shell delivers.
const channel = window.webkit?.messageHandlers?.tavro;

function invoke(cmd, args = {}) {
  return channel.postMessage({ cmd, args }).then((reply) => (reply.ok ? reply.value : Promise.reject(reply.error)));
}

const received = [];
Object.defineProperty(window, '__tavro_event', {
  value: (message) => {
    received.push(message);
    document.getElementById('events').textContent = String(received.length);
  },
  writable: false,
  configurable: false,
});
window.tavroFixture = Object.freeze({ invoke, received });

function report(text) {
  invoke('log_ui_error', { message: String(text) }).catch(() => {});
}
window.addEventListener('error', (e) => report(e.error ? `${e.error.message}\n${e.error.stack ?? ''}` : e.message));
window.addEventListener('unhandledrejection', (e) => {
  const reason = e.reason;
  if (typeof reason === 'object' && reason !== null && 'kind' in reason) return;
  report(reason instanceof Error ? `${reason.message}\n${reason.stack ?? ''}` : String(reason));
});

const app = document.getElementById('app');
app.innerHTML = '<img src="/logo.svg" alt="" width="32" height="32"><p>Events: <span id="events">0</span></p>';
invoke('plugin:event|listen', { event: 'join-link', handler: 1 }).then((id) => {
  app.dataset.listening = String(id);
});
