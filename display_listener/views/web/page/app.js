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
  const moreMark = $("more");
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
  const firstWaits = $("first-waits");
  const choices = $("choices");
  const settingsButton = $("settings");
  const sizeShown = $("size");
  const themeChoice = $("theme");
  const speedInput = $("speed");
  const wordsChoice = $("words");

  const FOCUS_AT = 1 / 3;
  // A word too wide for the view comes in parts (the listener cuts it so);
  // none is drawn smaller than this share of the window's word size (or of
  // the viewer's own, where smaller).
  const SMALLEST_SCALE = 0.6;
  const SIZES = [0.6, 0.7, 0.8, 0.9, 1, 1.1, 1.25, 1.4, 1.6];
  const SPEED_STEP = 20;
  // Speed commands in flight at once while a typed speed is sought.
  const MOST_STEPS_AT_ONCE = 8;
  const MOST_RETRY_MS = 8000;
  const token = new URLSearchParams(location.search).get("token");

  let socket = null;
  let retryMs = 500;
  let shownWord = { before: "", focus: "", after: "", rtl: false, moreAfter: false };
  let stepsBack = 0;
  let oldest = true;
  let paused = true;
  let flowing = false;
  let wakeLock = null;
  let wordsPerMinute = 0;
  let speedSought = 0;
  let stepsInFlight = 0;

  // The viewer's own size and theme, kept in this browser.
  function kept(name, fallback) {
    try {
      return localStorage.getItem("wordfeed." + name) || fallback;
    } catch (error) {
      return fallback;
    }
  }

  function keep(name, value) {
    try {
      localStorage.setItem("wordfeed." + name, String(value));
    } catch (error) {
      // A browser that keeps nothing still shows the choice until reload.
    }
  }

  // The words at a time this viewer chose, kept in this browser, are asked
  // for at each connection; like the speed, they are every viewer's.
  const WORDS_AT_A_TIME = ["1", "2", "3"];
  let wordsWanted = WORDS_AT_A_TIME.includes(kept("words", "")) ? kept("words", "") : "";
  let wordsAsked = false;

  const keptSize = SIZES.indexOf(Number(kept("size", "1")));
  let sizeIndex = keptSize >= 0 ? keptSize : SIZES.indexOf(1);

  // The word's size for this window: large, and the same for every word
  // that fits, so the word does not jump; only a word too long for the
  // window is made smaller. The viewer's own size scales it.
  function windowSize() {
    return Math.max(16, Math.min(stage.clientHeight * 0.3, stage.clientWidth * 0.16, 260));
  }

  function baseSize() {
    return Math.max(16, windowSize() * SIZES[sizeIndex]);
  }

  function focusBox() {
    const range = document.createRange();
    range.selectNodeContents(parts.focus);
    return range.getBoundingClientRect();
  }

  // Where the focus letter's centre stands from the word's left edge, and
  // the word's width, at the size drawn.
  function measureWord() {
    const whole = wordBox.getBoundingClientRect();
    const focus = focusBox();
    const centre = focus.width > 0 ? (focus.left + focus.right) / 2 - whole.left : 0;
    return { centre: centre, width: whole.width };
  }

  // The focus letter's centre stands on the guide marks, a third across,
  // in either direction, so that the eye stays on one point; a word is
  // made smaller only as far as it must to stay inside the window.
  function layout() {
    const width = stage.clientWidth;
    const height = stage.clientHeight;
    const focusX = Math.round(width * FOCUS_AT);
    const margin = width * 0.03;
    const base = baseSize();
    wordBox.style.fontSize = base + "px";
    let measured = measureWord();
    const scale = Math.min(1, (focusX - margin) / Math.max(measured.centre, 1),
                           (width - focusX - margin) / Math.max(measured.width - measured.centre, 1));
    let size = base;
    if (scale < 1) {
      size = Math.max(Math.min(base, windowSize()) * SMALLEST_SCALE, base * scale);
      wordBox.style.fontSize = size + "px";
      measured = measureWord();
    }
    wordBox.style.left = focusX - measured.centre + "px";
    // The line and the guides stay where the window's size puts them.
    const lineHeight = base * 1.25;
    const top = Math.round(height * 0.45 - lineHeight / 2);
    wordBox.style.top = top + (lineHeight - size * 1.25) / 2 + "px";
    const guideX = focusX - 1.5;
    const guideHeight = Math.round(base * 0.22);
    const ruleTop = top - Math.round(base * 0.12);
    const ruleBottom = top + Math.round(lineHeight + base * 0.12);
    stage.style.setProperty("--rule-top", ruleTop + "px");
    stage.style.setProperty("--rule-bottom", ruleBottom + "px");
    stage.style.setProperty("--below-guides", ruleBottom + guideHeight + Math.round(base * 0.15) + "px");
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
      after: String(message.after), rtl: message.rtl === true, moreAfter: message.more_after === true,
    };
    for (const name of ["before", "focus", "after"]) parts[name].textContent = shownWord[name];
    // A part of a word too wide for the view says that more of it follows.
    moreMark.textContent = shownWord.moreAfter ? "\u2010" : "";
    wordBox.dir = shownWord.rtl ? "rtl" : "ltr";
    context.dir = wordBox.dir;
    // The counts that change with every word ride in its message.
    if ("shown" in message) fields.shown.textContent = String(message.shown);
    if ("rate" in message) fields.rate.textContent = String(message.rate);
    stepsBack = Number(message.back) || 0;
    oldest = message.oldest === true;
    backInfo.textContent = stepsBack > 0 ? stepsBack + " back" : "";
    if (!noWordShown()) hint.hidden = true;
    showFirstWaits();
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
    seekSpeed(Number(message.wpm) || 0);
    showWordsAtATime(message);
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
    showFirstWaits();
    flowing = !paused && Boolean(message.peer);
    keepAwake();
  }

  function showWordsAtATime(message) {
    const words = String(message.words);
    if (!WORDS_AT_A_TIME.includes(words)) return;
    if (document.activeElement !== wordsChoice) wordsChoice.value = words;
    if (wordsWanted && !wordsAsked) {
      wordsAsked = true;
      if (wordsWanted !== words) send("words" + wordsWanted);
    }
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

  // Paused before any word: the first word to come waits for the resume.
  function showFirstWaits() {
    firstWaits.hidden = !(paused && noWordShown());
  }

  function noWordShown() {
    return !shownWord.before && !shownWord.focus && !shownWord.after;
  }

  function showContext(message) {
    const words = Array.isArray(message.words) ? message.words : [];
    // One line of text, words a space apart, so that the words of each
    // direction run in it as they are read.
    const nodes = [];
    for (const word of words) {
      if (nodes.length > 0) nodes.push(document.createTextNode(" "));
      const span = document.createElement("span");
      span.textContent = String(word);
      nodes.push(span);
    }
    context.replaceChildren(...nodes);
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
      wordsAsked = false;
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

  // A typed speed goes to the listener as the speed keys do, a step at a
  // time, a few in flight at once; the listener keeps it within its
  // limits, and the seeking ends where a step changes nothing.
  function seekSpeed(wpm) {
    const moved = wordsPerMinute !== 0 && wpm !== wordsPerMinute;
    const stepsTaken = moved ? Math.round(Math.abs(wpm - wordsPerMinute) / SPEED_STEP) : 0;
    wordsPerMinute = wpm;
    if (document.activeElement !== speedInput) speedInput.value = String(wpm);
    if (speedSought === 0) return;
    // Steps taken at one moment come in one state.
    stepsInFlight = Math.max(0, stepsInFlight - stepsTaken);
    if (stepsInFlight > 0) return;
    sendSpeedSteps(moved);
  }

  function sendSpeedSteps(mayGoOn) {
    const steps = Math.round((speedSought - wordsPerMinute) / SPEED_STEP);
    if (steps === 0 || !mayGoOn) {
      speedSought = 0;
      return;
    }
    stepsInFlight = Math.min(Math.abs(steps), MOST_STEPS_AT_ONCE);
    for (let index = 0; index < stepsInFlight; ++index) send(steps > 0 ? "faster" : "slower");
  }

  function askForSpeed(event) {
    event.preventDefault();
    const typed = Math.round(Number(speedInput.value));
    if (!speedInput.value || !Number.isFinite(typed)) return;
    speedSought = Math.min(Number(speedInput.max), Math.max(Number(speedInput.min), typed));
    stepsInFlight = 0;
    speedInput.blur();
    sendSpeedSteps(true);
  }

  function applyTheme(theme) {
    document.documentElement.dataset.theme = theme;
    themeChoice.value = theme;
  }

  function applySize() {
    sizeShown.textContent = Math.round(SIZES[sizeIndex] * 100) + "%";
    $("smaller").disabled = sizeIndex === 0;
    $("larger").disabled = sizeIndex === SIZES.length - 1;
    layout();
  }

  function changeSize(larger) {
    sizeIndex = Math.min(SIZES.length - 1, Math.max(0, sizeIndex + (larger ? 1 : -1)));
    keep("size", SIZES[sizeIndex]);
    applySize();
  }

  function toggleChoices() {
    choices.hidden = !choices.hidden;
    settingsButton.setAttribute("aria-expanded", String(!choices.hidden));
    layout();
  }

  const KEYS = {
    " ": "toggle", "+": "faster", "=": "faster", "-": "slower", "_": "slower",
    ArrowUp: "faster", ArrowDown: "slower", ArrowLeft: "back", ArrowRight: "forward",
  };

  document.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (choices.contains(event.target) && event.target.tagName !== "BUTTON") return;
    if (event.key === "s" || event.key === "S") {
      toggleChoices();
      return;
    }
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
  settingsButton.addEventListener("click", (event) => {
    event.currentTarget.blur();
    toggleChoices();
  });
  $("smaller").addEventListener("click", () => changeSize(false));
  $("larger").addEventListener("click", () => changeSize(true));
  themeChoice.addEventListener("change", () => {
    keep("theme", themeChoice.value);
    applyTheme(themeChoice.value);
  });
  choices.addEventListener("submit", askForSpeed);
  wordsChoice.addEventListener("change", () => {
    wordsWanted = wordsChoice.value;
    keep("words", wordsWanted);
    send("words" + wordsWanted);
  });
  applyTheme(["light", "dark"].includes(kept("theme", "auto")) ? kept("theme", "auto") : "auto");
  applySize();

  document.addEventListener("visibilitychange", keepAwake);
  window.addEventListener("resize", layout);
  if (window.ResizeObserver) new ResizeObserver(layout).observe(stage);

  layout();
  connect();
})();
