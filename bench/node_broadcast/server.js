// The fan-out bench's yardstick: a minimal broadcast server on the ws
// package, fed as the listener is (words and a NUL on TCP port 32767, each
// answered after its showing time, the same rule), each word broadcast as
// one message of the listener's form to every viewer of ws://HOST:PORT/live.
//   node server.js WEB_PORT WPM
"use strict";
const net = require("net");
const { WebSocketServer } = require("ws");

const webPort = Number(process.argv[2] || 8080);
const wpm = Number(process.argv[3] || 1500);
const viewers = new WebSocketServer({ host: "127.0.0.1", port: webPort, path: "/live" });

// The showing-time rule, in microseconds (ASCII words).
function showingUs(word) {
  let halves = 2;
  const bare = word.replace(/["')\]}]+$/, "");
  if (/[.!?]$/.test(bare)) halves += 2;
  else if (/[,;:]$/.test(bare)) halves += 1;
  if (word.length > 12) halves += 2;
  else if (word.length > 8) halves += 1;
  return Math.floor((halves * 30000000) / wpm);
}

let number = 0;
net.createServer((client) => {
  let pending = Buffer.alloc(0);
  let shown = 0;
  let deadline = 0;
  client.on("data", (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (let end = pending.indexOf(0); end >= 0; end = pending.indexOf(0)) {
      const word = pending.subarray(0, end).toString();
      pending = pending.subarray(end + 1);
      // The word's time starts as it arrives, as the listener's does.
      const arrived = performance.now();
      const us = showingUs(word);
      const message = Buffer.from(JSON.stringify({
        type: "word", n: ++number, before: "", focus: word.slice(0, 1), after: word.slice(1),
        ms: Math.floor(us / 1000), back: 0, rtl: false, shown: ++shown, rate: wpm, running_s: 0,
      }));
      for (const viewer of viewers.clients) if (viewer.readyState === 1) viewer.send(message, { binary: false });
      deadline = Math.max(deadline, arrived) + us / 1000;
      setTimeout(() => client.write(Buffer.from([6])), deadline - performance.now());
    }
  });
  client.on("error", () => {});
}).listen(32767, "127.0.0.1");
