// Page script: reads its configuration block and shows the clinic's texts.
// Staff texts are set as text content, never parsed as markup.
(function () {
  var block = document.getElementById("qv-config");
  var config = block ? JSON.parse(block.textContent) : {};
  function show(id, text) {
    var node = document.getElementById(id);
    if (node && text) node.textContent = String(text);
  }
  var base = config.branch ? "/api/" + encodeURIComponent(config.branch) : "/api";
  fetch(base + "/page", { headers: { accept: "application/json" } })
    .then(function (r) { return r.ok ? r.json() : {}; })
    .then(function (info) {
      show("clinic-name", info.clinic_name);
      show("clinic-address", info.address);
      show("clinic-phone", info.phone);
    })
    .catch(function () { show("message", "الخدمة غير متاحة الآن، حاول لاحقًا."); });
})();
