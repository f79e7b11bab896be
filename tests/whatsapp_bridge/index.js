// The stand-in bridge as the server starts it (whatsapp_bridge/index.js); see standin.js.
"use strict";
require("./standin.js");
