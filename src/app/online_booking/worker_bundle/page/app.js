// The booking and manage pages. Every text from the clinic or a patient is
// set as text content, never parsed as markup; every answer, refusals and the
// offline answer included, is shown in words.
//
// A create whose answer was lost (the relay's timeout or offline answer, or
// no answer at all) may still have been booked: the page keeps its operation
// key (also in localStorage, for a reload or a later visit) and asks
// "booking.status" with it until the clinic answers. A stored booking is shown
// as booked; "unknown_op" means not booked once SETTLE_MS have passed since
// the create's answer was lost (the request may have reached the relay as
// late as that; SETTLE_MS is longer than the worker's wait for the body and the
// relay's wait after it, which the worker names in the page's config, past
// which no create of that request is made). Until the outcome is known no
// other create is sent: each unknown create is kept under its own key, so a
// second tab neither replaces nor clears another's, and every tab reads them
// again before it sends.
//
// A create the clinic or the relay refused is looked up once with
// "booking.status" before the refusal is shown (the refusal may be a
// resend's while its first send booked): a stored booking is shown as
// booked, "unknown_op" shows the refusal, and any other answer keeps the key
// and settles it as a lost answer.
//
// A cancel or reschedule whose answer was lost is looked up the same way: the
// booking is viewed again, with pauses, until the view answers and shows the
// change or SETTLE_MS have passed without it.
//
// A read the relay answers "busy" (its seats are taken) is asked again after
// the pauses of BUSY_WAITS_MS, and the page says it is trying again.
(function () {
  "use strict";
  var block = document.getElementById("qv-config");
  var config = block ? JSON.parse(block.textContent) : {};
  var api = "/api/" + encodeURIComponent(config.branch || "main");
  var OFFLINE = "صفحة الحجز مش متصلة بالعيادة دلوقتي، حاول بعد شوية أو اتصل بالعيادة.";
  var DONE = {
    confirmed: "تم تأكيد موعدك.",
    pending: "تم استلام حجزك وبانتظار تأكيد العيادة.",
    cancelled: "تم إلغاء الموعد بنجاح.",
    moved: "تم تغيير موعدك.",
    closed: "الموعد ده مقفول، للتعديل تواصل مع العيادة.",
  };
  var NO_SLOTS = "مفيش مواعيد فاضية في الأيام الجاية.";
  var ANY_DOCTOR = "أي دكتور متاح";
  var PICK_TIME = "اختار الميعاد المناسب.";
  var NEED_CHALLENGE = "استنى لحد ما التحقق يخلص وبعدين جرّب تاني.";
  var CHECKING = "جاري التأكد من حجزك…";
  var NOT_BOOKED = "الحجز ماتمّش. تقدر تحاول تاني.";
  var UNSURE = "مقدرناش نتأكد من حجزك دلوقتي. ماتحجزش تاني؛ اضغط \"اتأكد من الحجز\" بعد شوية أو اتصل بالعيادة.";
  var RETRYING = "النظام مشغول، بنحاول تاني…";
  var NOT_CANCELLED = "الإلغاء ماتمّش. تقدر تحاول تاني.";
  var NOT_MOVED = "تغيير الميعاد ماتمّش. تقدر تحاول تاني.";
  var SETTLE_MS = Math.max(15000, (Number(config.body_wait_ms) || 0) + (Number(config.relay_wait_ms) || 0) + 5000);
  var STATUS_WAITS_MS = [0, 1000, 2000, 4000, 8000, 15000, 30000];
  // well within the 5 s SETTLE_MS keeps beyond the worker's waits
  var SENDING_BEAT_MS = 2000;
  var BUSY_WAITS_MS = [500, 1000, 2000, 4000, 8000];
  var VIEW_WAITS_MS = [1000, 2000, 4000, 8000, 15000, 30000];

  function $(id) { return document.getElementById(id); }

  function say(text, error) {
    var node = $("message");
    node.textContent = text ? String(text) : "";
    node.className = error ? "error" : "";
    if (error && text && node.scrollIntoView) {
      // a refusal said far above where the patient tapped (the form ends the page) is brought into view
      var box = node.getBoundingClientRect();
      if (box.top < 0 || box.bottom > window.innerHeight) node.scrollIntoView({ block: "nearest" });
    }
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  function element(tag, text, attrs) {
    var node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    for (var name in attrs || {}) node.setAttribute(name, attrs[name]);
    return node;
  }

  function newKey() {
    if (window.crypto && crypto.randomUUID) return crypto.randomUUID();
    var b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    var h = Array.prototype.map.call(b, function (x) { return (x + 256).toString(16).slice(1); }).join("");
    return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) + "-" + h.slice(20);
  }

  function dayLabel(date) {
    try {
      return new Date(date + "T00:00:00").toLocaleDateString("ar-EG",
        { weekday: "long", day: "numeric", month: "long", year: "numeric" });
    } catch (e) {
      return date;
    }
  }

  function whenText(start) {
    var text = String(start || "");
    return dayLabel(text.slice(0, 10)) + " — " + text.slice(11, 16);
  }

  // ---- the challenge widget of writing commands

  var challenge = { token: "", widget: null };

  function loadChallenge() {
    if (!config.turnstile || !$("challenge")) return;
    window.qvChallengeReady = function () {
      challenge.widget = window.turnstile.render("#challenge", {
        sitekey: config.sitekey,
        callback: function (token) { challenge.token = token; },
        "expired-callback": function () { challenge.token = ""; },
      });
    };
    var script = document.createElement("script");
    script.src = "https://challenges.cloudflare.com/turnstile/v0/api.js?onload=qvChallengeReady&render=explicit";
    script.async = true;
    document.head.appendChild(script);
  }

  function challengeUsed() {
    challenge.token = "";
    if (window.turnstile && challenge.widget !== null) window.turnstile.reset(challenge.widget);
  }

  // ---- talking to the clinic through the relay

  // `lost`: the clinic's answer did not reach the page (no answer, or one that is not the clinic's).
  function answerOf(response) {
    return response.json().then(function (doc) {
      return doc && typeof doc === "object" ? doc : { ok: false, message: OFFLINE, lost: true };
    }, function () { return { ok: false, message: OFFLINE, lost: true }; });
  }

  function lostAnswer(reply) {
    return Boolean(reply.lost) || reply.code === "connector_timeout" || reply.code === "connector_offline";
  }

  function later(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  // A read asked again after each busy answer, within BUSY_WAITS_MS.
  function patiently(ask) {
    var attempt = 0;
    function again() {
      return ask().then(function (reply) {
        if (reply.code !== "busy" || attempt >= BUSY_WAITS_MS.length) return reply;
        say(RETRYING);
        return later(BUSY_WAITS_MS[attempt++]).then(again);
      });
    }
    return again();
  }

  function command(type, payload, writing) {
    if (!writing) return patiently(function () { return send(type, payload, false); });
    return send(type, payload, true);
  }

  function send(type, payload, writing) {
    var headers = { "content-type": "application/json", accept: "application/json" };
    if (writing && config.turnstile) {
      if (!challenge.token) return Promise.resolve({ ok: false, code: "challenge_pending", message: NEED_CHALLENGE });
      headers["cf-turnstile-response"] = challenge.token;
    }
    var body = JSON.stringify({ type: type, payload: payload, request_id: newKey() });
    return fetch(api + "/command", { method: "POST", headers: headers, body: body })
      .then(answerOf, function () { return { ok: false, message: OFFLINE, lost: true }; })
      .then(function (reply) {
        if (writing) challengeUsed();
        return reply;
      });
  }

  function info() {
    return patiently(function () {
      return fetch(api + "/info", { headers: { accept: "application/json" } })
        .then(answerOf, function () { return { ok: false, message: OFFLINE }; });
    });
  }

  function refused(reply) {
    say(reply.message || OFFLINE, true);
    var marked = document.querySelectorAll("[aria-invalid]");
    for (var i = 0; i < marked.length; i++) marked[i].removeAttribute("aria-invalid");
    if (reply.field && $(reply.field)) {
      $(reply.field).setAttribute("aria-invalid", "true");
      $(reply.field).focus();
    }
  }

  function showName(doc) {
    var name = doc.clinic_name || "";
    if (name) {
      $("clinic-name").textContent = name;
      document.title = name;
    }
    if ($("branch-name") && doc.branch_name && doc.branch_name !== name) $("branch-name").textContent = doc.branch_name;
  }

  // Day entries as buttons of free times; `choose` gets (date, start).
  function showSlots(target, days, choose) {
    clear(target);
    if (!days || !days.length) {
      target.appendChild(element("p", NO_SLOTS));
      return;
    }
    days.forEach(function (day) {
      var box = element("div", null, { class: "day" });
      box.appendChild(element("h3", dayLabel(day.date)));
      var row = element("div", null, { class: "times" });
      (day.times || []).forEach(function (time) {
        var button = element("button", time.start, { type: "button", "data-start": day.date + "T" + time.start,
                                                      "aria-pressed": "false" });
        button.addEventListener("click", function () {
          var all = target.querySelectorAll("button[aria-pressed]");
          for (var i = 0; i < all.length; i++) all[i].setAttribute("aria-pressed", "false");
          button.setAttribute("aria-pressed", "true");
          choose(day.date + "T" + time.start);
        });
        row.appendChild(button);
      });
      box.appendChild(row);
      target.appendChild(box);
    });
  }

  // ---- creates whose answer was lost

  var PENDING = "qv-pending-create:" + (config.branch || "main");

  var UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

  // The creates whose outcome is unknown, oldest first: [{opKey, sentAt}]. A
  // single {op_key, sent_at} stored by an earlier page is read as one.
  function remembered() {
    var doc = null;
    try { doc = JSON.parse(localStorage.getItem(PENDING) || "null"); } catch (e) { doc = null; }
    var list = Array.isArray(doc) ? doc : doc && typeof doc === "object" ? [doc] : [];
    var out = [];
    list.forEach(function (entry) {
      var key = entry && typeof entry.op_key === "string" ? entry.op_key : "";
      if (UUID4.test(key)) out.push({ opKey: key, sentAt: Number(entry.sent_at) || 0 });
    });
    return out.sort(function (a, b) { return a.sentAt - b.sentAt; });
  }

  function store(list) {
    try {
      if (!list.length) localStorage.removeItem(PENDING);
      else localStorage.setItem(PENDING, JSON.stringify(list.map(function (p) {
        return { op_key: p.opKey, sent_at: p.sentAt };
      })));
    } catch (e) { /* none kept */ }
  }

  function remember(opKey, sentAt) {
    store(remembered().filter(function (p) { return p.opKey !== opKey; }).concat([{ opKey: opKey, sentAt: sentAt }]));
  }

  function forget(opKey) {
    store(remembered().filter(function (p) { return p.opKey !== opKey; }));
  }

  // Asks the clinic what became of the create `pending` ({opKey, sentAt}):
  // {booked: reply}, {notBooked: true} or {unsure: true}.
  function outcomeOf(pending) {
    var attempt = 0;
    function ask() {
      return command("booking.status", { op_key: pending.opKey }).then(function (reply) {
        if (reply.ok && reply.op === "create") return { booked: reply };
        if (reply.code === "unknown_op") {
          // the tab that sent it may have learnt since that its answer was lost later
          remembered().forEach(function (p) {
            if (p.opKey === pending.opKey && p.sentAt > pending.sentAt) pending.sentAt = p.sentAt;
          });
          var wait = pending.sentAt + SETTLE_MS - Date.now();
          if (wait <= 0) return { notBooked: true };
          return later(wait).then(ask);
        }
        attempt += 1;
        if (attempt >= STATUS_WAITS_MS.length) return { unsure: true };
        return later(STATUS_WAITS_MS[attempt]).then(ask);
      });
    }
    return ask();
  }

  // ---- the booking page

  function bookingPage() {
    var state = { start: "", opKey: "", pending: remembered()[0] || null };
    var form = $("booking-form");

    function chosen(start) {
      state.start = start;
      state.opKey = newKey();
      $("chosen").textContent = "الميعاد: " + whenText(start);
      form.hidden = false;
      $("full_name").focus();
    }

    function showBooked(reply) {
      var result = reply.result || {};
      form.hidden = true;
      $("pick").hidden = true;
      $("recheck").hidden = true;
      $("result-title").textContent = DONE[result.result_mode] || DONE.pending;
      $("result-code").textContent = result.booking_code || "";
      $("result-when").textContent = whenText(result.start);
      $("result-doctor").textContent = result.doctor ? "مع: " + result.doctor : "";
      var link = location.origin + "/b/" + encodeURIComponent(config.branch) + "/m#" + (reply.manage_token || "");
      $("manage-link").href = link;
      $("manage-link").textContent = link;
      $("result").hidden = false;
      say(DONE[result.result_mode] || DONE.pending);
    }

    // The outcome of the create still unknown, if any; resolves true when the page may book.
    function settle() {
      var pending = state.pending;
      if (!pending) return Promise.resolve(true);
      $("submit").disabled = true;
      $("recheck").hidden = true;
      say(CHECKING);
      return outcomeOf(pending).then(function (outcome) {
        $("submit").disabled = false;
        if (outcome.booked) {
          forget(pending.opKey);
          state.pending = null;
          showBooked(outcome.booked);
          return false;
        }
        if (outcome.notBooked) {
          forget(pending.opKey);
          // another tab's create may still be unknown: learn it too before booking
          state.pending = remembered()[0] || null;
          return state.pending ? settle() : true;
        }
        $("recheck").hidden = false;
        say(UNSURE, true);
        return false;
      });
    }

    // `notice`: said in place of the prompt once the times are listed (an earlier create not booked).
    function listSlots(notice) {
      form.hidden = true;
      state.start = "";
      say("جاري البحث عن مواعيد…");
      command("booking.slots", { doctor_public_id: $("doctor").value, days: 7 }).then(function (reply) {
        if (!reply.ok) return refused(reply);
        if (typeof notice === "string") say(notice, true);
        else say(PICK_TIME);
        showSlots($("slots"), reply.result && reply.result.days, function (start) {
          chosen(start);
          say("");
        });
      });
    }

    info().then(function (doc) {
      if (!doc.ok) return refused(doc);
      showName(doc);
      var select = $("doctor");
      var doctors = doc.doctors || [];
      if (doctors.length !== 1 && doc.any_doctor !== false) select.appendChild(element("option", ANY_DOCTOR, { value: "any" }));
      doctors.forEach(function (d) { select.appendChild(element("option", d.name, { value: d.public_id })); });
      var reasons = doc.visit_reasons || [];
      if (reasons.length) {
        var reason = $("reason");
        if (!doc.reason_required) reason.appendChild(element("option", "—", { value: "" }));
        reasons.forEach(function (r) { reason.appendChild(element("option", r, { value: r })); });
        $("reason-label").hidden = false;
      }
      select.addEventListener("change", function () { listSlots(); });
      $("recheck").addEventListener("click", function () {
        settle().then(function (free) {
          if (free) listSlots(NOT_BOOKED);
        });
      });
      $("pick").hidden = false;
      loadChallenge();
      if (!state.pending) return listSlots();
      settle().then(function (free) {
        if (free) listSlots(NOT_BOOKED);
      });
    });

    function book() {
      var payload = {
        op_key: state.opKey, doctor_public_id: $("doctor").value, start: state.start,
        full_name: $("full_name").value, phone: $("phone").value, note: $("note").value,
      };
      if (!$("reason-label").hidden) payload.reason = $("reason").value;
      $("submit").disabled = true;
      say("جاري الحجز…");
      // the latest sending of a key counts: a create is made only within the relay's wait of it
      var pending = { opKey: state.opKey, sentAt: Date.now() };
      remember(pending.opKey, pending.sentAt);
      // while the request is still on its way its time is renewed, so that another tab (or a later
      // visit, once this tab is closed and its request ended) waits from the last moment it could leave
      var beat = setInterval(function () {
        pending.sentAt = Date.now();
        remember(pending.opKey, pending.sentAt);
      }, SENDING_BEAT_MS);
      command("booking.create", payload, true).then(function (reply) {
        clearInterval(beat);
        $("submit").disabled = false;
        if (lostAnswer(reply)) {
          // the request may have reached the relay as late as its answer was lost (a slow line's
          // connect before the body): its waits are counted from now, not from the sending
          pending.sentAt = Math.max(pending.sentAt, Date.now());
          remember(pending.opKey, pending.sentAt);
          state.pending = pending;
          return settle().then(function (free) { if (free) say(NOT_BOOKED, true); });
        }
        if (!reply.ok && reply.code !== "challenge_pending") {
          // a refusal may be a resend's while the first send booked: the stored operation says
          say(CHECKING);
          return command("booking.status", { op_key: pending.opKey }).then(function (status) {
            if (status.ok && status.op === "create") {
              state.pending = null;
              forget(pending.opKey);
              return showBooked(status);
            }
            if (status.code === "unknown_op") {
              state.pending = null;
              forget(pending.opKey);
              return refusedCreate(reply);
            }
            pending.sentAt = Math.max(pending.sentAt, Date.now());
            remember(pending.opKey, pending.sentAt);
            state.pending = pending;
            return settle().then(function (free) { if (free) refusedCreate(reply); });
          });
        }
        // the clinic booked it, or the create never left the page
        state.pending = null;
        forget(pending.opKey);
        if (!reply.ok) return refusedCreate(reply);
        showBooked(reply);
      });
    }

    function refusedCreate(reply) {
      if (reply.code === "slot_taken") {
        form.hidden = true;
        showSlots($("slots"), reply.slots, chosen);
      }
      refused(reply);
    }

    form.addEventListener("submit", function (event) {
      event.preventDefault();
      if (!state.start) return say(PICK_TIME, true);
      // another tab's create may have become unknown since this one loaded
      if (!state.pending) {
        state.pending = remembered().filter(function (p) { return p.opKey !== state.opKey; })[0] || null;
      }
      if (state.pending && state.pending.opKey !== state.opKey) {
        // another create's outcome is still unknown: learn it before booking again
        return settle().then(function (free) { if (free) book(); });
      }
      book();
    });
  }

  // ---- the manage page

  function managePage() {
    var token = "";
    try {
      token = decodeURIComponent(location.hash.replace(/^#/, ""));
    } catch (error) {
      token = "";   // a broken escape: the link is not valid
    }
    var booking = null;

    function show(view) {
      booking = view;
      $("booking-code").textContent = view.booking_code || "";
      $("booking-status").textContent = DONE[view.status] || "";
      $("booking-when").textContent = view.start ? whenText(view.start) : "";
      $("booking-doctor").textContent = view.doctor ? "مع: " + view.doctor : "";
      $("appointment").hidden = false;
      $("cancel").hidden = !view.can_cancel;
      $("move").hidden = !view.can_reschedule;
      $("slots").hidden = true;
    }

    // `refusal`: a refused change, shown over the reloaded status (another tab may have changed the booking).
    function load(message, refusal) {
      return command("booking.view", { token: token }).then(function (reply) {
        if (!reply.ok) return refused(refusal || reply);
        show(reply.result || {});
        if (refusal) refused(refusal);
        else say(message || "");
      });
    }

    info().then(function (doc) {
      if (doc.ok) showName(doc);
    });
    if (!token) return say("الرابط غير صالح أو انتهت صلاحيته.", true);
    loadChallenge();
    load();

    // A change whose answer was lost: the booking is viewed until it shows
    // the change (`done(view)`), or SETTLE_MS after `sentAt` (when its answer
    // was lost: the request may have reached the relay as late) it still does not.
    function learn(sentAt, done, doneText, notDoneText) {
      var attempt = 0;
      say(CHECKING);
      function ask() {
        return command("booking.view", { token: token }).then(function (reply) {
          if (reply.ok && done(reply.result || {})) {
            show(reply.result || {});
            return say(doneText);
          }
          if (reply.ok && Date.now() >= sentAt + SETTLE_MS) {
            show(reply.result || {});
            return say(notDoneText, true);
          }
          var wait = VIEW_WAITS_MS[Math.min(attempt++, VIEW_WAITS_MS.length - 1)];
          if (reply.ok) wait = Math.min(wait, Math.max(0, sentAt + SETTLE_MS - Date.now()));
          return later(wait).then(ask);
        });
      }
      return ask();
    }

    $("cancel").addEventListener("click", function () {
      $("cancel").disabled = true;
      command("booking.cancel", { op_key: newKey(), token: token }, true).then(function (reply) {
        $("cancel").disabled = false;
        if (lostAnswer(reply)) {
          return learn(Date.now(), function (view) { return view.status === "cancelled"; }, DONE.cancelled, NOT_CANCELLED);
        }
        if (!reply.ok) return load("", reply);
        load(DONE.cancelled);
      });
    });

    $("move").addEventListener("click", function () {
      var doctor = (booking && booking.doctor_public_id) || "any";
      command("booking.slots", { doctor_public_id: doctor, days: 7 }).then(function (reply) {
        if (!reply.ok) return load("", reply);
        $("slots").hidden = false;
        say(PICK_TIME);
        showSlots($("slots"), reply.result && reply.result.days, function (start) {
          command("booking.reschedule", { op_key: newKey(), token: token, start: start, doctor_public_id: doctor }, true)
            .then(function (moved) {
              if (lostAnswer(moved)) {
                return learn(Date.now(), function (view) { return String(view.start || "").slice(0, 16) === start; },
                  DONE.moved, NOT_MOVED);
              }
              if (!moved.ok) return load("", moved);
              load(DONE.moved);
            });
        });
      });
    });
  }

  if (config.page === "manage.html") managePage();
  else bookingPage();
})();
