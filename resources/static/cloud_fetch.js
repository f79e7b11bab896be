// The dashboard's "Fetch online jobs" button: imports the jobs placed online at once; the job table shows
// them at its next refresh.
(function () {
  "use strict";

  const button = document.getElementById("cloud-fetch");
  const result = document.getElementById("cloud-fetch-result");
  if (!button || !result) return;
  const spinner = result.querySelector(".spinner");
  const text = result.querySelector(".text");

  function show(message, kind, busy) {
    result.hidden = false;
    result.className = "cloud-fetch-result " + kind;
    spinner.hidden = !busy;
    text.textContent = message;
  }

  button.addEventListener("click", async () => {
    button.disabled = true;
    show("Asking the online shop for new jobs…", "busy", true);
    try {
      const response = await fetch("/admin/api/fetch_cloud_jobs", {
        method: "POST",
        headers: { "X-Requested-With": "XMLHttpRequest" },
      });
      const answer = await response.json().catch(() => ({}));
      if (response.status === 401) {
        window.location.href = "/admin/login";
        return;
      }
      if (response.ok && answer.success) {
        const n = answer.count;
        show(n === 0 ? "No jobs are waiting online." :
          (n === 1 ? "1 online job checked" : n + " online jobs checked") + "; new ones appear in the list below.", "ok", false);
      } else {
        show("Could not fetch online jobs: " + (answer.error || "the server answered " + response.status) + ".", "problem", false);
      }
    } catch (error) {
      show("Could not reach the shop's server: " + error.message, "problem", false);
    } finally {
      button.disabled = false;
    }
  });
})();
