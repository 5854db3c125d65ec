// Installed in the page before its scripts run: the native side as the page sees it. A call the
// contract does not allow is refused, as the program would, and kept for the test to fail on; so is
// anything the content security policy refused.
(function fakeBridge(config, contractProblems) {
  const calls = [];
  const violations = [];
  const problems = [];
  const refused = [];
  const failing = new Set(config.fail ?? []);
  const held = new Set(config.hold ?? []);
  window.__calls = calls;
  window.__violations = violations;
  window.__problems = problems;
  window.__refused = refused;
  window.__snapshot = config.snapshot;
  window.__menuChoice = config.menuChoice ?? null;

  addEventListener("error", (event) => problems.push(event.message));
  addEventListener("unhandledrejection", (event) => problems.push(String(event.reason)));
  // Whatever the content security policy stops (a connection, a script, an image) is kept for the test.
  document.addEventListener("securitypolicyviolation", (event) => refused.push(`${event.violatedDirective} ${event.blockedURI}`));
  const consoleError = console.error.bind(console);
  console.error = (...parts) => {
    problems.push(parts.map(String).join(" "));
    consoleError(...parts);
  };

  if (config.now !== undefined && config.now !== null) {
    // The wall clock stands still at `now`; timers and the monotonic clock run on.
    const RealDate = Date;
    const fixed = config.now;
    class FixedDate extends RealDate {
      constructor(...args) {
        if (args.length) super(...args);
        else super(fixed);
      }
      static now() {
        return fixed;
      }
    }
    window.Date = FixedDate;
  }

  window.webkit = {
    messageHandlers: {
      zolvik: {
        postMessage(message) {
          const args = JSON.parse(JSON.stringify(message.args ?? null));
          calls.push({ cmd: message.cmd, args });
          const wrong = contractProblems(config.contract, { call: message.cmd, args });
          if (wrong.length) {
            violations.push(...wrong);
            return Promise.reject(wrong.join("; "));
          }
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
