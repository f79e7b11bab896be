// The dashboard's chart: revenue per day as bars and prints per day as dots over the last 30 days, and
// revenue by channel, drawn as inline SVG from /admin/api/chart_data (no library, nothing from outside).
(function () {
  "use strict";

  const box = document.getElementById("chart-days");
  const channelsBox = document.getElementById("chart-channels");
  const summary = document.getElementById("chart-summary");
  if (!box || !channelsBox) return;
  const SVG = "http://www.w3.org/2000/svg";
  const CURRENCY = (document.documentElement.dataset.currency || "").trim();

  function money(value) {
    const number = Number.isInteger(value) ? String(value) : value.toFixed(2);
    if (!CURRENCY) return number;
    return (/^[A-Za-z]+$/.test(CURRENCY) ? CURRENCY + " " : CURRENCY) + number;
  }
  function node(name, attrs, text) {
    const n = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, String(v));
    if (text !== undefined) n.textContent = text;
    return n;
  }
  function dayLabel(date) {
    const d = new Date(date + "T00:00:00Z");
    return isNaN(d) ? date : d.toLocaleDateString([], { day: "numeric", month: "short", timeZone: "UTC" });
  }

  function drawDays(days) {
    const W = 600, H = 180, left = 8, bottom = 22, top = 10;
    const plotW = W - left * 2, plotH = H - bottom - top;
    const maxRevenue = Math.max(1, ...days.map((d) => d.revenue));
    const maxPrints = Math.max(1, ...days.map((d) => d.prints));
    const step = plotW / days.length;
    const revenue = days.reduce((s, d) => s + d.revenue, 0);
    const prints = days.reduce((s, d) => s + d.prints, 0);
    const svg = node("svg", { viewBox: `0 0 ${W} ${H}`, role: "img", class: "chart-svg",
      "aria-label": `Last 30 days: ${money(Math.round(revenue * 100) / 100)} revenue from ${prints} prints` });
    svg.append(node("line", { x1: left, x2: W - left, y1: top + plotH, y2: top + plotH, class: "chart-axis" }));
    days.forEach((d, i) => {
      const h = (d.revenue / maxRevenue) * plotH;
      const bar = node("rect", { x: left + i * step + 2, y: top + plotH - h, width: Math.max(1, step - 4), height: h,
        class: "chart-bar" });
      bar.append(node("title", {}, `${dayLabel(d.date)}: ${money(d.revenue)}, ${d.prints} ${d.prints === 1 ? "print" : "prints"}`));
      svg.append(bar);
      if (d.prints > 0) {
        svg.append(node("circle", { cx: left + i * step + step / 2, cy: top + plotH - (d.prints / maxPrints) * plotH,
          r: 3, class: "chart-dot" }));
      }
    });
    for (const i of [0, Math.floor(days.length / 2), days.length - 1]) {
      if (!days[i]) continue;
      const anchor = i === 0 ? "start" : i === days.length - 1 ? "end" : "middle";
      const x = i === 0 ? left : i === days.length - 1 ? W - left : left + i * step + step / 2;
      svg.append(node("text", { x, y: H - 6, "text-anchor": anchor, class: "chart-label" }, dayLabel(days[i].date)));
    }
    box.replaceChildren(svg);
    summary.textContent = `${money(Math.round(revenue * 100) / 100)} from ${prints} ${prints === 1 ? "print" : "prints"} in the last 30 days`;
  }

  function drawChannels(channels) {
    if (!channels.length) {
      channelsBox.replaceChildren(Object.assign(document.createElement("p"), { className: "muted", textContent: "No prints in the last 30 days." }));
      return;
    }
    const W = 300, row = 26;
    const H = channels.length * row;
    const max = Math.max(1, ...channels.map((c) => c.revenue));
    const svg = node("svg", { viewBox: `0 0 ${W} ${H}`, role: "img", class: "chart-svg channels",
      "aria-label": "By channel: " + channels.map((c) => `${c.label} ${money(c.revenue)} (${c.prints})`).join(", ") });
    channels.forEach((c, i) => {
      const y = i * row;
      svg.append(node("text", { x: 0, y: y + 17, class: "chart-label" }, c.label));
      const w = Math.max(2, (c.revenue / max) * 120);
      svg.append(node("rect", { x: 90, y: y + 5, width: w, height: 16, class: "chart-bar" }));
      svg.append(node("text", { x: 96 + w, y: y + 17, class: "chart-label" }, `${money(c.revenue)} · ${c.prints}`));
    });
    channelsBox.replaceChildren(svg);
  }

  async function load() {
    try {
      const response = await fetch("/admin/api/chart_data", { headers: { "X-Requested-With": "XMLHttpRequest" }, cache: "no-store" });
      if (!response.ok) throw new Error("status " + response.status);
      const data = await response.json();
      drawDays(data.days || []);
      drawChannels(data.channels || []);
    } catch (error) {
      summary.textContent = "The chart could not be loaded; it tries again in a minute.";
    }
    setTimeout(load, 60000);
  }
  load();
})();
