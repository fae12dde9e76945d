// Stand-in page used until the real page is built: shows the state and keeps it current.

function call(op) {
  return window.webkit.messageHandlers.tolvera.postMessage({ op });
}

const labels = [
  ["update", "업데이트"],
  ["mapStatus", "맵"],
  ["bridgeStatus", "브리지"],
  ["message", "알림"],
];

let shown = "";

function render(state) {
  const text = JSON.stringify(state);
  if (text === shown) return; // nothing changed: leave the page alone
  shown = text;
  document.getElementById("version").textContent = "v" + state.version;
  const dl = document.getElementById("state");
  dl.replaceChildren();
  for (const [key, label] of labels) {
    const dt = document.createElement("dt");
    dt.textContent = label;
    const dd = document.createElement("dd");
    dd.textContent = state[key] || "—";
    dl.append(dt, dd);
  }
}

function showError(text) {
  const el = document.getElementById("error");
  if (el.textContent !== text) el.textContent = text; // an unchanged page is never redrawn
}

async function refresh() {
  try {
    render(await call("Snapshot"));
    showError("");
  } catch (e) {
    showError("RuntimeError: " + e.message);
  }
}

refresh();
setInterval(() => {
  if (!document.hidden) refresh();
}, 250);
