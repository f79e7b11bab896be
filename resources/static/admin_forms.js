// Setup: the form is sent in the background so a refusal shows beside the fields instead of replacing
// the page, and the typed values stay.
(function () {
  "use strict";

  const form = document.getElementById("setup-form");
  if (!form) return;
  const errorBox = document.getElementById("setup-error");
  const submit = document.getElementById("setup-submit");

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    errorBox.hidden = true;
    submit.disabled = true;
    try {
      const response = await fetch(form.action, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams(new FormData(form)),
      });
      // Success and "sign in first" both arrive as redirects, which fetch has followed.
      if (response.redirected) {
        window.location.href = response.url;
        return;
      }
      const text = (await response.text()).trim();
      throw new Error(response.ok ? text : "The setup could not be saved (" + response.status + "). Please try again.");
    } catch (error) {
      errorBox.textContent = error.message || "The setup could not be saved. Please try again.";
      errorBox.hidden = false;
      submit.disabled = false;
    }
  });
})();
