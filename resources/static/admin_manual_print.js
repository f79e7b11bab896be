// The manual print page: the print dialog for the first document as soon as the page has loaded, one for
// each further document on demand, and the owner's confirmation that completes the job.
(function () {
  "use strict";

  const root = document.getElementById("manual-print-page");
  if (!root) return;
  const jobId = root.dataset.jobId;
  const state = document.getElementById("print-state");
  const confirmButton = document.getElementById("confirm");
  const note = document.getElementById("confirm-note");
  const problem = document.getElementById("confirm-error");
  const blocks = [...document.querySelectorAll(".pdf-block")];

  // The frame's own print prints the PDF itself; the page's print is the fallback where the viewer does
  // not allow it.
  function printDocument(block) {
    const frame = block.querySelector("iframe");
    const label = block.querySelector("h2").textContent;
    try {
      frame.contentWindow.focus();
      frame.contentWindow.print();
    } catch {
      window.print();
    }
    state.textContent = "Print dialog opened for " + label + "." +
      (blocks.length > 1 ? " Print the other documents with their own buttons." : "");
  }

  blocks.forEach((block) => block.querySelector(".print-one").addEventListener("click", () => printDocument(block)));

  confirmButton.addEventListener("click", async () => {
    confirmButton.disabled = true;
    note.hidden = true;
    problem.hidden = true;
    try {
      const response = await fetch("/admin/manual_print_complete/" + encodeURIComponent(jobId), {
        method: "POST",
        headers: { "X-Requested-With": "XMLHttpRequest" },
      });
      const answer = await response.json().catch(() => ({}));
      if (response.status === 401) throw new Error("You were signed out. Sign in again and confirm once more.");
      if (!response.ok || answer.success !== true) throw new Error(answer.error || "The server answered " + response.status + ".");
      note.replaceChildren("Job completed and its revenue recorded. ");
      const back = document.createElement("a");
      back.href = "/admin/dashboard";
      back.textContent = "Back to the dashboard";
      note.append(back);
      note.hidden = false;
    } catch (error) {
      problem.textContent = "Not completed: " + error.message;
      problem.hidden = false;
      confirmButton.disabled = false;
    }
  });

  // "load" waits for the frames, so the first document is there to print.
  window.addEventListener("load", () => { if (blocks.length) printDocument(blocks[0]); });
})();
