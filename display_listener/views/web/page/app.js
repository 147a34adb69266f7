// The page of display_listener's web view. The listener sets the pace: the
// page shows each word as it arrives, and sends back only what its viewer
// asks for. A word is a peer's text: it reaches the page through
// textContent alone, never as markup.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const stage = $("stage");
  const wordBox = $("word");
  const parts = { before: $("before"), focus: $("focus"), after: $("after") };
  const guideTop = $("guide-top");
  const guideBottom = $("guide-bottom");
  const fields = {
    peer: $("peer"), shown: $("shown"), wpm: $("wpm"), rate: $("rate"),
    state: $("state"), viewers: $("viewers"), watching: $("watching"), queued: $("queued"),
    report: $("report"),
  };
  const context = $("context");
  const backInfo = $("back-info");
  const connection = $("connection");
  const hint = $("hint");
  const hintWhere = $("hint-where");
  const hintHost = $("hint-host");
  const pauseButton = $("pause");
  const backButton = $("back");
  const forwardButton = $("forward");

  const FOCUS_AT = 1 / 3;
  const MOST_RETRY_MS = 8000;
  const token = new URLSearchParams(location.search).get("token");

  let socket = null;
  let retryMs = 500;
  let shownWord = { before: "", focus: "", after: "", rtl: false };
  let stepsBack = 0;
  let oldest = true;
  let paused = true;
  let flowing = false;
  let wakeLock = null;

  // The word's size for this window: large, and the same for every word
  // that fits, so the word does not jump; only a word too long for the
  // window is made smaller.
  function baseSize() {
    return Math.max(16, Math.min(stage.clientHeight * 0.3, stage.clientWidth * 0.16, 260));
  }

  function widthOf(element) {
    return element.getBoundingClientRect().width;
  }

  function layout() {
    const width = stage.clientWidth;
    const height = stage.clientHeight;
    const focusX = Math.round(width * FOCUS_AT);
    const margin = width * 0.03;
    const base = baseSize();
    wordBox.style.fontSize = base + "px";
    let before = widthOf(parts.before);
    let focus = widthOf(parts.focus);
    let after = widthOf(parts.after);
    // The focus letter begins at focusX in either direction, so the eye
    // stays put; before it lies the left third (the right two, past the
    // letter, for a word read right to left), after it the rest.
    const roomBefore = shownWord.rtl ? width - focusX - margin : focusX - margin;
    const roomAfter = shownWord.rtl ? focusX - margin : width - focusX - margin;
    const scale = shownWord.rtl
      ? Math.min(1, roomBefore / Math.max(focus + before, 1), roomAfter / Math.max(after, 1))
      : Math.min(1, roomBefore / Math.max(before, 1), roomAfter / Math.max(focus + after, 1));
    let size = base;
    if (scale < 1) {
      size = Math.max(8, Math.floor(base * scale));
      wordBox.style.fontSize = size + "px";
      before = widthOf(parts.before);
      focus = widthOf(parts.focus);
      after = widthOf(parts.after);
    }
    if (shownWord.rtl) {
      parts.focus.style.left = focusX + "px";
      parts.before.style.left = focusX + focus + "px";
      parts.after.style.left = focusX - after + "px";
    } else {
      parts.before.style.left = focusX - before + "px";
      parts.focus.style.left = focusX + "px";
      parts.after.style.left = focusX + focus + "px";
    }
    // The line and the guides stay where the window's size puts them.
    const lineHeight = base * 1.25;
    const top = Math.round(height * 0.45 - lineHeight / 2);
    wordBox.style.top = top + (lineHeight - size * 1.25) / 2 + "px";
    const guideX = Math.round(focusX + base * 0.28) - 1;
    const guideHeight = Math.round(base * 0.22);
    const ruleTop = top - Math.round(base * 0.12);
    const ruleBottom = top + Math.round(lineHeight + base * 0.12);
    stage.style.setProperty("--rule-top", ruleTop + "px");
    stage.style.setProperty("--rule-bottom", ruleBottom + "px");
    guideTop.style.left = guideX + "px";
    guideTop.style.top = ruleTop - guideHeight + "px";
    guideTop.style.height = guideHeight + "px";
    guideBottom.style.left = guideX + "px";
    guideBottom.style.top = ruleBottom + "px";
    guideBottom.style.height = guideHeight + "px";
  }

  function showWord(message) {
    shownWord = {
      before: String(message.before), focus: String(message.focus),
      after: String(message.after), rtl: message.rtl === true,
    };
    const direction = shownWord.rtl ? "rtl" : "ltr";
    for (const name of ["before", "focus", "after"]) {
      parts[name].textContent = shownWord[name];
      parts[name].dir = direction;
    }
    // The counts that change with every word ride in its message.
    if ("shown" in message) fields.shown.textContent = String(message.shown);
    if ("rate" in message) fields.rate.textContent = String(message.rate);
    stepsBack = Number(message.back) || 0;
    oldest = message.oldest === true;
    backInfo.textContent = stepsBack > 0 ? stepsBack + " back" : "";
    if (!noWordShown()) hint.hidden = true;
    markShownInContext();
    enableSteps();
    layout();
  }

  // A follower's page: "following" (its publisher's state, with the
  // follower's own viewers) or "waiting" (no publisher there).
  function showState(message) {
    const noPublisher = message.follower === "waiting";
    fields.peer.textContent = message.peer ? String(message.peer)
      : noPublisher ? "no publisher" : "waiting on " + String(message.waiting_on);
    fields.shown.textContent = String(message.shown);
    fields.wpm.textContent = String(message.wpm);
    fields.rate.textContent = String(message.rate);
    fields.viewers.textContent = String(message.viewers);
    fields.watching.textContent = message.follower ? "watching this follower" : "watching";
    fields.queued.textContent = String(message.queued);
    fields.report.textContent = message.report ? String(message.report) : "";
    paused = message.paused === true;
    fields.state.textContent = noPublisher ? "waiting for a publisher"
      : paused ? "paused" : message.peer ? "running" : "waiting for a client";
    pauseButton.textContent = paused ? "Resume" : "Pause";
    enableSteps();
    showHowToStart(message);
    flowing = !paused && Boolean(message.peer);
    keepAwake();
  }

  // While paused, back steps as far as the listener keeps words (the last
  // 256), and not past the first of them; forward comes back to the word in
  // hand.
  function enableSteps() {
    backButton.disabled = !paused || oldest;
    forwardButton.disabled = !paused || stepsBack === 0;
  }

  // Before any client, how to start one: wordfeed, and the host it asks
  // for, this machine's address as the listener gives it.
  function showHowToStart(message) {
    const hosts = String(message.waiting_on || "").split(" ")
      .map((address) => address.replace(/:\d+$/, ""))
      .filter((host) => /^\d+\.\d+\.\d+\.\d+$/.test(host));
    hint.hidden = Boolean(message.peer) || hosts.length === 0 || !noWordShown();
    if (hint.hidden) return;
    const local = hosts.every((host) => host.startsWith("127."));
    hintWhere.textContent = local ? "on the display's own machine" : "on a machine of its network";
    hintHost.textContent = hosts.join(" or ");
  }

  function noWordShown() {
    return !shownWord.before && !shownWord.focus && !shownWord.after;
  }

  function showContext(message) {
    const words = Array.isArray(message.words) ? message.words : [];
    const spans = words.map((word) => {
      const span = document.createElement("span");
      span.textContent = String(word);
      return span;
    });
    context.replaceChildren(...spans);
    markShownInContext();
  }

  // The listener's context ends with the word on show, at every step back.
  function markShownInContext() {
    const spans = context.children;
    for (let index = 0; index < spans.length; ++index)
      spans[index].classList.toggle("shown", index === spans.length - 1);
  }

  // Messages that waited for this page come together, one line each.
  function receive(event) {
    for (const line of String(event.data).split("\n")) {
      if (line) take(line);
    }
  }

  function take(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch (error) {
      return;
    }
    if (message.type === "word") showWord(message);
    else if (message.type === "state") showState(message);
    else if (message.type === "context") showContext(message);
  }

  function send(command) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(command);
  }

  function liveAddress() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const query = token ? "?token=" + encodeURIComponent(token) : "";
    return scheme + "//" + location.host + "/live" + query;
  }

  function connect() {
    socket = new WebSocket(liveAddress());
    socket.addEventListener("open", () => {
      retryMs = 500;
      connection.textContent = "";
    });
    socket.addEventListener("message", receive);
    socket.addEventListener("close", () => {
      socket = null;
      flowing = false;
      keepAwake();
      connection.textContent = "reconnecting\u2026";
      const wait = retryMs * (0.75 + Math.random() * 0.5);
      retryMs = Math.min(retryMs * 2, MOST_RETRY_MS);
      setTimeout(connect, wait);
    });
  }

  // The screen stays on while words flow, where the browser can keep it so.
  // One request at a time: states come faster than a lock is granted.
  let wakeLockAsked = false;
  async function keepAwake() {
    if (!("wakeLock" in navigator) || wakeLockAsked) return;
    wakeLockAsked = true;
    const wanted = flowing;
    try {
      if (flowing && wakeLock === null && document.visibilityState === "visible") {
        wakeLock = await navigator.wakeLock.request("screen");
        wakeLock.addEventListener("release", () => { wakeLock = null; });
      } else if (!flowing && wakeLock !== null) {
        const held = wakeLock;
        wakeLock = null;
        await held.release();
      }
    } catch (error) {
      wakeLock = null;
    }
    wakeLockAsked = false;
    if (flowing !== wanted) keepAwake();
  }

  function toggleFullscreen() {
    if (document.fullscreenElement) document.exitFullscreen();
    else if (document.documentElement.requestFullscreen) document.documentElement.requestFullscreen();
  }

  const KEYS = {
    " ": "toggle", "+": "faster", "=": "faster", "-": "slower", "_": "slower",
    ArrowUp: "faster", ArrowDown: "slower", ArrowLeft: "back", ArrowRight: "forward",
  };

  document.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (event.key === "f" || event.key === "F") {
      toggleFullscreen();
      return;
    }
    const command = KEYS[event.key];
    if (!command) return;
    event.preventDefault();
    send(command);
  });

  // A tap on the word toggles; a swipe steps (left: forward, right: back).
  let pressed = null;
  stage.addEventListener("pointerdown", (event) => {
    pressed = { x: event.clientX, y: event.clientY };
  });
  stage.addEventListener("pointerup", (event) => {
    if (!pressed) return;
    const dx = event.clientX - pressed.x;
    const dy = event.clientY - pressed.y;
    pressed = null;
    if (Math.abs(dx) > 40 && Math.abs(dx) > Math.abs(dy)) send(dx < 0 ? "forward" : "back");
    else if (Math.abs(dx) < 15 && Math.abs(dy) < 15) send("toggle");
  });
  stage.addEventListener("pointercancel", () => { pressed = null; });

  const BUTTONS = { slower: "slower", faster: "faster", pause: "toggle", back: "back", forward: "forward" };
  for (const [id, command] of Object.entries(BUTTONS)) {
    $(id).addEventListener("click", (event) => {
      event.currentTarget.blur();
      send(command);
    });
  }
  const fullscreenButton = $("fullscreen");
  if (!document.documentElement.requestFullscreen) fullscreenButton.hidden = true;
  fullscreenButton.addEventListener("click", toggleFullscreen);

  document.addEventListener("visibilitychange", keepAwake);
  window.addEventListener("resize", layout);
  if (window.ResizeObserver) new ResizeObserver(layout).observe(stage);

  layout();
  connect();
})();
