// The booking and manage pages. Every text from the clinic or a patient is
// set as text content, never parsed as markup; every answer, refusals and the
// offline answer included, is shown in words.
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

  function $(id) { return document.getElementById(id); }

  function say(text, error) {
    var node = $("message");
    node.textContent = text ? String(text) : "";
    node.className = error ? "error" : "";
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

  function answerOf(response) {
    return response.json().then(function (doc) {
      return doc && typeof doc === "object" ? doc : { ok: false, message: OFFLINE };
    }, function () { return { ok: false, message: OFFLINE }; });
  }

  function command(type, payload, writing) {
    var headers = { "content-type": "application/json", accept: "application/json" };
    if (writing && config.turnstile) {
      if (!challenge.token) return Promise.resolve({ ok: false, code: "challenge_pending", message: NEED_CHALLENGE });
      headers["cf-turnstile-response"] = challenge.token;
    }
    var body = JSON.stringify({ type: type, payload: payload, request_id: newKey() });
    return fetch(api + "/command", { method: "POST", headers: headers, body: body })
      .then(answerOf, function () { return { ok: false, message: OFFLINE }; })
      .then(function (reply) {
        if (writing) challengeUsed();
        return reply;
      });
  }

  function info() {
    return fetch(api + "/info", { headers: { accept: "application/json" } })
      .then(answerOf, function () { return { ok: false, message: OFFLINE }; });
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

  // ---- the booking page

  function bookingPage() {
    var state = { start: "", opKey: "" };
    var form = $("booking-form");

    function listSlots() {
      form.hidden = true;
      state.start = "";
      say("جاري البحث عن مواعيد…");
      command("booking.slots", { doctor_public_id: $("doctor").value, days: 7 }).then(function (reply) {
        if (!reply.ok) return refused(reply);
        say(PICK_TIME);
        showSlots($("slots"), reply.result && reply.result.days, function (start) {
          state.start = start;
          state.opKey = newKey();
          $("chosen").textContent = "الميعاد: " + whenText(start);
          form.hidden = false;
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
      select.addEventListener("change", listSlots);
      $("pick").hidden = false;
      loadChallenge();
      listSlots();
    });

    form.addEventListener("submit", function (event) {
      event.preventDefault();
      if (!state.start) return say(PICK_TIME, true);
      var payload = {
        op_key: state.opKey, doctor_public_id: $("doctor").value, start: state.start,
        full_name: $("full_name").value, phone: $("phone").value, note: $("note").value,
      };
      if (!$("reason-label").hidden) payload.reason = $("reason").value;
      $("submit").disabled = true;
      say("جاري الحجز…");
      command("booking.create", payload, true).then(function (reply) {
        $("submit").disabled = false;
        if (!reply.ok) {
          if (reply.code === "slot_taken") {
            form.hidden = true;
            showSlots($("slots"), reply.slots, function (start) {
              state.start = start;
              state.opKey = newKey();
              $("chosen").textContent = "الميعاد: " + whenText(start);
              form.hidden = false;
            });
          }
          return refused(reply);
        }
        var result = reply.result || {};
        form.hidden = true;
        $("pick").hidden = true;
        $("result-title").textContent = DONE[result.result_mode] || DONE.pending;
        $("result-code").textContent = result.booking_code || "";
        $("result-when").textContent = whenText(result.start);
        $("result-doctor").textContent = result.doctor ? "مع: " + result.doctor : "";
        var link = location.origin + "/b/" + encodeURIComponent(config.branch) + "/m#" + (reply.manage_token || "");
        $("manage-link").href = link;
        $("manage-link").textContent = link;
        $("result").hidden = false;
        say(DONE[result.result_mode] || DONE.pending);
      });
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

    function load(message) {
      return command("booking.view", { token: token }).then(function (reply) {
        if (!reply.ok) return refused(reply);
        show(reply.result || {});
        say(message || "");
      });
    }

    info().then(function (doc) {
      if (doc.ok) showName(doc);
    });
    if (!token) return say("الرابط غير صالح أو انتهت صلاحيته.", true);
    loadChallenge();
    load();

    $("cancel").addEventListener("click", function () {
      $("cancel").disabled = true;
      command("booking.cancel", { op_key: newKey(), token: token }, true).then(function (reply) {
        $("cancel").disabled = false;
        if (!reply.ok) return refused(reply);
        load(DONE.cancelled);
      });
    });

    $("move").addEventListener("click", function () {
      var doctor = (booking && booking.doctor_public_id) || "any";
      command("booking.slots", { doctor_public_id: doctor, days: 7 }).then(function (reply) {
        if (!reply.ok) return refused(reply);
        $("slots").hidden = false;
        say(PICK_TIME);
        showSlots($("slots"), reply.result && reply.result.days, function (start) {
          command("booking.reschedule", { op_key: newKey(), token: token, start: start, doctor_public_id: doctor }, true)
            .then(function (moved) {
              if (!moved.ok) return refused(moved);
              load(DONE.moved);
            });
        });
      });
    });
  }

  if (config.page === "manage.html") managePage();
  else bookingPage();
})();
