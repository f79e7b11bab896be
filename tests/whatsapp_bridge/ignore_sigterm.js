// The stand-in bridge that ignores termination requests: tests copy it over index.js, so the server has
// to kill it once its 5 s wait has passed.
"use strict";
process.on("SIGTERM", () => console.log("SIGTERM ignored"));
require("./standin.js");
