// What the customer's preview page and the owner's job page share: the page thumbnails to pick from and the
// cost formula, so both always work out the same price.
window.TintoraPages = (function () {
  "use strict";

  // The shop's currency from the page's root element: a code goes before the amount with a blank
  // ("KES 12"), a sign without ("₹12"); none set, the plain number.
  const CURRENCY = (document.documentElement.dataset.currency || "").trim();
  function money(value) {
    const number = Number.isInteger(value) ? String(value) : value.toFixed(2);
    if (!CURRENCY) return number;
    return (/^[A-Za-z]+$/.test(CURRENCY) ? CURRENCY + " " : CURRENCY) + number;
  }
  function plural(n, one, many) {
    return n + " " + (n === 1 ? one : many);
  }
  // Stored names carry a prefix that makes them unique: "<uuid>_name.pdf", the WhatsApp bridge's "<time>_<hex>_name.pdf".
  function displayName(stored) {
    return String(stored).replace(/^([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9]{8}-[0-9]{6}_[0-9a-f]{8})_(?=.)/i, "");
  }
  // The name the customer gave the file, where the server knows it (a photo's, not "converted.pdf").
  function fileName(file) {
    return file.display_name || displayName(file.file_name);
  }

  // The pages of a file that hold colour, as the preview answer lists them.
  function colourSet(file) {
    return new Set(Array.isArray(file.colour_pages) ? file.colour_pages : []);
  }

  // The pages of a file that print: none of a file left out.
  function printedCount(file) {
    return file.leftOut ? 0 : file.selected.size;
  }

  // Of the sides a file's selected pages fill (in page order, perSheet to a side), those with a colour page.
  function colourSidesOf(file, perSheet) {
    const colour = colourSet(file);
    const pages = file.leftOut ? [] : [...file.selected].sort((a, b) => a - b);
    let sides = 0;
    for (let first = 0; first < pages.length; first += perSheet)
      if (pages.slice(first, first + perSheet).some((p) => colour.has(p))) sides++;
    return sides;
  }

  // The shop's rule: each file's selected pages over pages per sheet, rounded up, summed, times copies,
  // times the per-page price of the chosen colour mode; with colour charged per page, a colour job pays
  // the colour price only for the sides that hold colour, the black-and-white price for the rest.
  function quote(files, perSheet, copies, mode, prices, perPage) {
    const pages = files.reduce((sum, f) => sum + printedCount(f), 0);
    const sheets = files.reduce((sum, f) => sum + Math.ceil(printedCount(f) / perSheet), 0);
    const price = prices[mode];
    const byPage = mode === "COLOR" && Boolean(perPage);
    const colourSides = mode !== "COLOR" ? 0 : byPage ? files.reduce((sum, f) => sum + colourSidesOf(f, perSheet), 0) : sheets;
    const perCopy = colourSides * prices.COLOR + (sheets - colourSides) * prices.BW;
    const total = Math.round(perCopy * copies * 100) / 100;
    return { pages, perSheet, sheets, colourSides, copies, mode, price, prices, byPage, total };
  }

  // The server's figure for body (the settings /start_print takes), which is what is charged; null when
  // it gives none (the local figure then stays).
  async function serverQuote(body) {
    try {
      const answer = await fetch("/api/quote", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
      });
      return answer.ok ? await answer.json() : null;
    } catch (error) {
      return null;
    }
  }

  // The settings of quote q as /start_print, /api/quote and edit-and-approve take them (without "cost").
  function settingsOf(files, q, duplex) {
    return { copies: q.copies, duplex, pages_per_sheet: q.perSheet, color_mode: q.mode, selected_pages_map: selectionMap(files) };
  }

  // A function of body that shows the server's figure in box once it answers, unless a later call came
  // meanwhile: the local figure shows at once, the one charged replaces it. shown(cost), when given, is
  // told the figure too.
  function serverCostShower(box, shown) {
    let asked = 0;
    return async function (body) {
      const mine = ++asked;
      const answer = await serverQuote(body);
      if (mine !== asked || !answer || typeof answer.cost !== "number") return;
      box.textContent = money(answer.cost);
      if (shown) shown(answer.cost);
    };
  }

  // What the server stores: each file's index with its selected pages in order, false for a file left out
  // (an empty list would mean every page).
  function selectionMap(files) {
    const map = {};
    files.forEach((f) => { map[String(f.file_index)] = f.leftOut ? false : [...f.selected].sort((a, b) => a - b); });
    return map;
  }

  // A file's choice as a stored selection map's entry gives it: the pages listed that the file has, or
  // every page (no entry, null, an empty list); false leaves the file out and keeps every page chosen
  // for when it is put back.
  function storedChoice(entry, totalPages) {
    const all = Array.from({ length: totalPages }, (_, i) => i);
    const listed = Array.isArray(entry) ? entry.filter((p) => Number.isInteger(p) && p >= 0 && p < totalPages) : [];
    return { leftOut: entry === false, selected: new Set(listed.length ? listed : all) };
  }

  function formulaText(q) {
    const start = plural(q.pages, "page", "pages") + " ÷ " + q.perSheet + " per sheet = " + plural(q.sheets, "sheet", "sheets");
    if (q.byPage)
      return start + ": " + q.colourSides + " with colour × " + money(q.prices.COLOR) + " + " + (q.sheets - q.colourSides) +
        " black & white × " + money(q.prices.BW) + ", × " + plural(q.copies, "copy", "copies") + " = " + money(q.total);
    return start + " × " + plural(q.copies, "copy", "copies") + " × " +
      money(q.price) + " (" + (q.mode === "COLOR" ? "colour" : "black & white") + ") = " + money(q.total);
  }

  // Marks the file's pages that hold colour (file.colour_pages), on their thumbnails (the stylesheet's
  // "Colour" label, outside the text so that the button's name holds all it shows) and in their names.
  function markColour(file) {
    const colour = colourSet(file);
    (file.buttons || []).forEach((button, page) => {
      const on = colour.has(page);
      button.classList.toggle("colour", on);
      button.setAttribute("aria-label", "Page " + (page + 1) + " of " + fileName(file) + (on ? ", in colour" : ""));
    });
  }

  // Shows which of a file's pages are selected, or that it is left out; file.buttons and file.count are
  // its thumbnails and counter.
  function paint(file) {
    if (file.block) {
      file.block.classList.toggle("left-out", Boolean(file.leftOut));
      file.block.querySelector(".pages").hidden = Boolean(file.leftOut);
      file.block.querySelectorAll(".select-all, .select-none").forEach((b) => { b.hidden = Boolean(file.leftOut); });
    }
    if (file.leaveOut) file.leaveOut.textContent = file.leftOut ? "Print this file" : "Leave out this file";
    if (file.leftOut) {
      file.count.textContent = "Left out: not printed";
      return;
    }
    file.buttons.forEach((button, page) => {
      const on = file.selected.has(page);
      button.classList.toggle("off", !on);
      button.setAttribute("aria-pressed", on ? "true" : "false");
      button.querySelector(".tick").textContent = on ? "✓" : "";
    });
    file.count.textContent = file.selected.size + " of " + plural(file.total_pages, "page", "pages") + " selected";
  }

  // A page's thumbnail; a tap selects or leaves out the page, repaints the file and calls changed(). Its
  // place keeps the page's shape (file.sizes) until the image comes, so nothing moves when it does; the
  // grid shows the small image (file.thumbnails), and "View" opens the full-size one once it is written.
  function thumbnail(file, page, changed) {
    const cell = document.createElement("div");
    cell.className = "page-cell";
    const button = document.createElement("button");
    button.type = "button";
    button.className = "thumb";
    button.setAttribute("aria-pressed", "true");
    button.setAttribute("aria-label", "Page " + (page + 1) + " of " + fileName(file));
    // A spinner only: the loading status says it in words, and the button's name stays the page's.
    const picture = document.createElement("span");
    picture.className = "thumb-wait";
    const size = file.sizes && file.sizes[page];
    if (size) picture.style.aspectRatio = size[0] + " / " + size[1];
    const spinner = document.createElement("span");
    spinner.className = "spinner small";
    picture.append(spinner);
    const tick = document.createElement("span");
    tick.className = "tick";
    tick.textContent = "✓";
    const label = document.createElement("span");
    label.className = "page-no";
    label.textContent = "Page " + (page + 1);
    button.append(picture, tick, label);
    button.addEventListener("click", () => {
      if (file.selected.has(page)) file.selected.delete(page);
      else file.selected.add(page);
      paint(file);
      changed();
    });
    const view = document.createElement("button");
    view.type = "button";
    view.className = "link-button view-page";
    view.textContent = "View";
    view.setAttribute("aria-label", "View page " + (page + 1) + " of " + fileName(file) + " full size");
    view.hidden = true;
    view.addEventListener("click", () => openPage(file.pages[page], "Page " + (page + 1) + " of " + fileName(file), view));
    cell.append(button, view);
    file.views[page] = view;
    return { cell, button };
  }

  // The image, once it has arrived, in place of the placeholder: a thumbnail that does not come (a page
  // that cannot be drawn) says so in its place.
  function loadImage(file, page, url, settled) {
    const img = document.createElement("img");
    img.alt = "";  // the button is named for the page already; its label shows the number
    const size = file.sizes && file.sizes[page];
    if (size) img.style.aspectRatio = size[0] + " / " + size[1];
    const done = (ok) => {
      const wait = file.buttons[page] && file.buttons[page].querySelector(".thumb-wait");
      if (ok && wait) wait.replaceWith(img);
      else if (wait) wait.replaceChildren(Object.assign(document.createElement("span"), { className: "muted", textContent: "No preview" }));
      if (settled) settled(ok);
    };
    img.addEventListener("load", () => done(true), { once: true });
    img.addEventListener("error", () => done(false), { once: true });
    img.src = url;
  }

  // Runs fn once the page has loaded: images still loading would hold the page's load back, and with it
  // whatever waits for it, the first page's thumbnail (which the page preloads) is enough for that.
  function afterLoad(fn) {
    if (document.readyState === "complete") fn();
    else window.addEventListener("load", fn, { once: true });
  }

  // The full-size image of a page in a dialog of its own; closing it returns to the page's button.
  function openPage(url, label, from) {
    let dialog = document.getElementById("page-view");
    if (!dialog) {
      dialog = document.createElement("dialog");
      dialog.id = "page-view";
      dialog.className = "page-view";
      const close = document.createElement("button");
      close.type = "button";
      close.className = "button";
      close.textContent = "Close";
      close.addEventListener("click", () => dialog.close());
      const heading = document.createElement("h2");
      const img = document.createElement("img");
      dialog.append(heading, img, close);
      document.body.append(dialog);
    }
    dialog.querySelector("h2").textContent = label;
    const img = dialog.querySelector("img");
    img.alt = label;
    img.src = url;
    dialog.addEventListener("close", () => from.focus(), { once: true });
    dialog.showModal();
  }

  // A page whose full-size image is now written: it can be opened.
  function showPage(file, page, url) {
    file.pages[page] = url;
    if (file.views[page]) file.views[page].hidden = false;
    // Without thumbnails the grid shows the image itself.
    if (!(file.thumbnails && file.thumbnails[page])) loadImage(file, page, url, file.onImage);
  }

  function linkButton(text, className, action) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "link-button " + className;
    b.textContent = text;
    b.addEventListener("click", action);
    return b;
  }

  // One file's card: its name, the selection counter, select all / none, leaving the whole file out (when
  // file.leavable: a job of several files) and the page thumbnails. Every change of the selection calls
  // changed().
  function fileBlock(file, changed) {
    const block = document.createElement("section");
    block.className = "card file-block";
    file.block = block;
    const head = document.createElement("div");
    head.className = "file-head";
    const title = document.createElement("h2");
    title.textContent = fileName(file);
    file.count = document.createElement("span");
    file.count.className = "muted";
    const tools = document.createElement("div");
    tools.className = "file-tools";
    tools.append(
      linkButton("Select all", "select-all", () => {
        for (let p = 0; p < file.total_pages; p++) file.selected.add(p);
        paint(file);
        changed();
      }),
      linkButton("Select none", "select-none", () => {
        file.selected.clear();
        paint(file);
        changed();
      }),
    );
    file.leaveOut = null;
    if (file.leavable) {
      file.leaveOut = linkButton("", "leave-out", () => {
        file.leftOut = !file.leftOut;
        paint(file);
        changed();
      });
      tools.append(file.leaveOut);
    }
    head.append(title, file.count, tools);
    const grid = document.createElement("div");
    grid.className = "pages";
    // file.pages may list only the pages written so far; each thumbnail is fetched at once.
    file.views = [];
    const made = Array.from({ length: file.total_pages }, (_, page) => thumbnail(file, page, changed));
    file.buttons = made.map((m) => m.button);
    grid.append(...made.map((m) => m.cell));
    block.append(head, grid);
    paint(file);
    markColour(file);
    const pages = file.pages;
    file.pages = [];
    file.buttons.forEach((_, page) => {
      if (file.thumbnails && file.thumbnails[page]) afterLoad(() => loadImage(file, page, file.thumbnails[page], file.onImage));
      if (pages[page]) showPage(file, page, pages[page]);
    });
    return block;
  }

  // The copies typed in, 1 to 999; anything else counts as one.
  function copiesOf(input) {
    const n = parseInt(input.value, 10);
    return Number.isFinite(n) && n >= 1 ? Math.min(n, 999) : 1;
  }

  // Why the selection cannot be sent ("" when it can): every file prints at least one page or is left
  // out, and at least one file is printed.
  function emptySelectionMessage(files) {
    if (files.length && files.every((f) => f.leftOut)) return "Every file is left out. Choose at least one file to print.";
    const empty = files.filter((f) => !f.leftOut && f.selected.size === 0);
    if (!empty.length) return "";
    const names = "Choose at least one page of " + empty.map((f) => fileName(f)).join(", ");
    if (files.length === 1) return names + ".";
    return names + (empty.length === 1 ? ", or leave that file out." : ", or leave those files out.");
  }

  return { money, displayName, quote, serverQuote, serverCostShower, settingsOf, selectionMap, storedChoice, formulaText, fileBlock, markColour, showPage, copiesOf, emptySelectionMessage };
})();
