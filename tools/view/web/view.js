// Draws the state the server pushes: the curve with the data, the residuals
// and the SLD profile. A redraw waits for the next animation frame, so a
// page in the background costs nothing.
(() => {
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
let rq4 = false;
let last = null;

// Chart.js has no error bars: drawn under the points of the data set marked so.
const errorBars = {
  id: "errorBars",
  beforeDatasetsDraw(chart) {
    const ctx = chart.ctx, y = chart.scales.y;
    chart.data.datasets.forEach((ds, i) => {
      if (!ds.errors || !chart.isDatasetVisible(i)) return;
      const meta = chart.getDatasetMeta(i);
      ctx.save();
      ctx.strokeStyle = "rgba(40,40,40,0.45)";
      ctx.lineWidth = 1;
      ctx.beginPath();
      meta.data.forEach((pt, k) => {
        const [lo, hi] = ds.errors[k] || [];
        if (!(hi > 0)) return;
        const top = y.getPixelForValue(hi);
        const bottom = lo > 0 ? y.getPixelForValue(lo) : y.bottom;
        ctx.moveTo(pt.x, Math.max(top, y.top));
        ctx.lineTo(pt.x, Math.min(bottom, y.bottom));
      });
      ctx.stroke();
      ctx.restore();
    });
  },
};

// A log axis labelled at its decades only, as 1e-3.
function decade(value) {
  const e = Math.log10(value);
  return Math.abs(e - Math.round(e)) < 1e-9 ? "1e" + Math.round(e) : "";
}

function chart(id, xTitle, yTitle, yType, datasets) {
  return new Chart(document.getElementById(id), {
    type: "scatter",
    data: { datasets },
    plugins: [errorBars],
    options: {
      animation: false,
      maintainAspectRatio: false,
      parsing: false,
      normalized: true,
      plugins: { legend: { labels: { boxWidth: 12 } } },
      scales: {
        x: { type: "linear", title: { display: true, text: xTitle } },
        y: { type: yType, title: { display: true, text: yTitle }, ticks: yType === "logarithmic" ? { callback: decade } : {} },
      },
    },
  });
}

const line = (label, color, dash) => ({ label, showLine: true, pointRadius: 0, borderColor: color,
  backgroundColor: color, borderWidth: 2, borderDash: dash || [], data: [] });

const curve = chart("curve", "Q (1/Å)", "R", "logarithmic", [
  { label: "data", pointRadius: 2, borderColor: "#333", backgroundColor: "#333", data: [], errors: [] },
  line("best fit", "#d62728"),
  line("current", "#1f77b4", [5, 4]),
]);
const residuals = chart("residuals", "Q (1/Å)", "(R − R_fit)/dR", "linear", [
  { label: "residuals of the best fit", pointRadius: 2, borderColor: "#d62728", backgroundColor: "#d62728", data: [] },
]);
const profile = chart("profile", "depth (Å)", "SLD (1e-6/Å²)", "linear", [
  line("best", "#d62728"),
  line("current", "#1f77b4", [5, 4]),
]);

const figure = (v, digits) => (v === null || v === undefined ? "–" : Number(v).toPrecision(digits || 4));

function duration(s) {
  if (s === null || !isFinite(s)) return "–";
  s = Math.round(s);
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
  return (h ? h + " h " : "") + (h || m ? m + " min " : "") + sec + " s";
}

function draw() {
  pending = false;
  const s = last;
  if (!s) return;
  const d = s.data, p = s.profile;
  const k = rq4 ? d.q.map((q) => q ** 4) : d.q.map(() => 1);
  const points = (ys) => d.q.map((q, i) => ({ x: q, y: ys[i] * k[i] }));
  curve.data.datasets[0].data = points(d.r);
  curve.data.datasets[0].errors = d.q.map((q, i) => [(d.r[i] - d.dr[i]) * k[i], (d.r[i] + d.dr[i]) * k[i]]);
  curve.data.datasets[1].data = points(d.fit_best);
  curve.data.datasets[2].data = points(d.fit_now);
  curve.options.scales.y.title.text = rq4 ? "R·Q⁴ (1/Å⁴)" : "R";
  curve.update("none");
  residuals.data.datasets[0].data = d.q.map((q, i) => ({ x: q, y: (d.r[i] - d.fit_best[i]) / d.dr[i] }));
  residuals.update("none");
  profile.data.datasets[0].data = p.depth.map((z, i) => ({ x: z, y: p.sld_best[i] }));
  profile.data.datasets[1].data = p.depth.map((z, i) => ({ x: z, y: p.sld_now[i] }));
  profile.update("none");

  const set = (id, text) => { document.getElementById(id).textContent = text; };
  set("title", s.title);
  set("iteration", s.iteration + " / " + s.iterations);
  set("chi2", figure(s.chi2));
  set("chi2now", figure(s.chi2_now));
  set("background", figure(s.background, 3));
  set("scale", figure(s.scale));
  set("roughness", figure(s.roughness));
  set("rate", figure(s.rate, 3));
  set("left", s.finished ? "0 s" : duration(s.seconds_left));
  const status = document.getElementById("status");
  status.textContent = s.finished ? "the fit has ended" : "running";
  status.className = s.finished ? "finished" : "";
}

let pending = false;
function show(state) {
  last = state;
  if (!pending) {
    pending = true;
    requestAnimationFrame(draw);
  }
}

document.getElementById("mode").addEventListener("click", (e) => {
  rq4 = !rq4;
  e.target.textContent = rq4 ? "show R" : "show R·Q⁴";
  if (last) show(last);
});

const query = "?token=" + encodeURIComponent(token);
// the state the page came with, drawn at once; then what the server pushes
const first = document.getElementById("state");
if (first) {
  last = JSON.parse(first.textContent);
  draw();
}
const events = new EventSource("events" + query);
events.onmessage = (e) => show(JSON.parse(e.data));
events.onerror = () => {
  if (last && last.finished) document.getElementById("status").textContent = "the fit has ended; the tool has stopped";
};
})();
