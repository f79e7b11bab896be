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
        // The answer's text is the HTTP library's (with the cloud's address): the log keeps it, the owner
        // reads what to do.
        show(answer.error === "Cloud returned non-200 status"
          ? "Could not fetch online jobs: the online shop answered with an error. Try again in a minute; jobs also arrive by themselves."
          : "Could not fetch online jobs: the online shop could not be reached. Check this computer's internet connection and try again.",
        "problem", false);
      }
    } catch (error) {
      show("Could not reach Tintora on this computer. Check that it is still running, then try again.", "problem", false);
    } finally {
      button.disabled = false;
    }
  });
})();
