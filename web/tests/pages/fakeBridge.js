// Installed in the page before its scripts run: the native side as the page sees it.
(function fakeBridge(config) {
  const calls = [];
  const failing = new Set(config.fail ?? []);
  const held = new Set(config.hold ?? []);
  window.__calls = calls;
  window.__snapshot = config.snapshot;
  window.__menuChoice = config.menuChoice ?? null;
  window.webkit = {
    messageHandlers: {
      zolvik: {
        postMessage(message) {
          calls.push({ cmd: message.cmd, args: JSON.parse(JSON.stringify(message.args)) });
          if (failing.has(message.cmd)) return Promise.reject(`${message.cmd} failed`);
          if (held.has(message.cmd)) return new Promise(() => {});
          switch (message.cmd) {
            case "get_snapshot":
              return window.__snapshot ? Promise.resolve(window.__snapshot) : new Promise(() => {});
            case "shell:app_version":
              return Promise.resolve("0.1.4");
            case "shell:menu_popup":
              return Promise.resolve(window.__menuChoice);
            default:
              return Promise.resolve(null);
          }
        },
      },
    },
  };
})
