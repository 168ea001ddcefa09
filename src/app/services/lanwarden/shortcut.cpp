// The smart shortcut for client PCs: a command file whose batch launcher
// starts Windows PowerShell on the script after the marker line. The script
// finds the main computer by name, by the last address found, or by LAN
// discovery, remembers it and opens it in the browser. The text is made here
// only; it runs on client PCs.
#include "internal.hpp"

namespace lanwarden {
namespace {

const char *const kLauncher[] = {
    "@echo off",
    "rem Quorvel smart shortcut: finds the main Quorvel computer by name, last address or LAN discovery.",
    "set \"QUORVEL_SHORTCUT=%~f0\"",
    "start \"\" /min powershell -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -Command "
    "\"$t=[IO.File]::ReadAllText($env:QUORVEL_SHORTCUT,[Text.Encoding]::UTF8);$i=$t.IndexOf('#QUORVEL'+'-PS#');"
    "iex $t.Substring($i+12)\"",
    "exit /b 0",
    "#QUORVEL-PS#",
};

const char *const kScript = R"PS(
$ErrorActionPreference = 'SilentlyContinue'
$Name = '@@NAME@@'; $Port = @@PORT@@; $DPort = @@DPORT@@; $Variant = '@@VARIANT@@'; $Label = '@@LABEL@@'
$State = Join-Path (Join-Path $env:LOCALAPPDATA 'Quorvel') ($Variant + '-server.txt')

function Test-Quorvel([string]$Target) {
    if (-not $Target) { return $false }
    try {
        $r = Invoke-WebRequest -Uri ('http://' + $Target + ':' + $Port + '/api/v1/health') -UseBasicParsing -TimeoutSec 3
        return ($r.StatusCode -eq 200)
    } catch {
        return $false
    }
}

$Found = $null
foreach ($h in @($Name, ($Name + '.local'))) {
    if (-not $Found -and (Test-Quorvel $h)) { $Found = $h }
}

if (-not $Found -and (Test-Path $State)) {
    $last = [string](Get-Content -Path $State -TotalCount 1)
    $last = $last.Trim()
    if (Test-Quorvel $last) { $Found = $last }
}

if (-not $Found -and $DPort -gt 0) {
    $targets = New-Object System.Collections.Generic.List[string]
    $targets.Add('255.255.255.255')
    foreach ($a in (Get-NetIPAddress -AddressFamily IPv4)) {
        $ip = [string]$a.IPAddress
        if ($ip -like '127.*' -or $ip -like '169.254.*') { continue }
        try {
            $bytes = ([System.Net.IPAddress]::Parse($ip)).GetAddressBytes()
            [Array]::Reverse($bytes)
            $addr = [int64][BitConverter]::ToUInt32($bytes, 0)
            $hostBits = [int64]0
            if ([int]$a.PrefixLength -lt 32) { $hostBits = [int64][math]::Pow(2, 32 - [int]$a.PrefixLength) - 1 }
            $b = [BitConverter]::GetBytes([uint32]($addr -bor $hostBits))
            [Array]::Reverse($b)
            $bc = (New-Object System.Net.IPAddress -ArgumentList (,$b)).ToString()
            if (-not $targets.Contains($bc)) { $targets.Add($bc) }
        } catch { }
    }
    $udp = New-Object System.Net.Sockets.UdpClient
    $udp.EnableBroadcast = $true
    $udp.Client.ReceiveTimeout = 700
    $req = [Text.Encoding]::ASCII.GetBytes('@@MAGIC@@ ' + $Variant)
    for ($round = 0; $round -lt 4 -and -not $Found; $round++) {
        foreach ($t in $targets) {
            try { [void]$udp.Send($req, $req.Length, $t, $DPort) } catch { }
        }
        $until = (Get-Date).AddMilliseconds(1400)
        while (-not $Found -and (Get-Date) -lt $until) {
            try {
                $from = New-Object System.Net.IPEndPoint ([System.Net.IPAddress]::Any, 0)
                $data = $udp.Receive([ref]$from)
                $reply = [Text.Encoding]::UTF8.GetString($data) | ConvertFrom-Json
                if ($reply.product -eq 'Quorvel' -and ([string]$reply.variant).ToUpper() -eq $Variant) {
                    $sender = $from.Address.ToString()
                    if (Test-Quorvel $sender) { $Found = $sender }
                }
            } catch { }
        }
    }
    $udp.Close()
}

if (-not $Found) {
    Add-Type -AssemblyName System.Windows.Forms
    [void][System.Windows.Forms.MessageBox]::Show('@@NOTFOUND@@', $Label, 0, 48)
    exit 1
}

New-Item -ItemType Directory -Force -Path (Split-Path -Parent $State) | Out-Null
Set-Content -Path $State -Value $Found -Encoding ASCII
$Url = 'http://' + $Found + ':' + $Port + '/'
# The server opens in a normal window of the default browser.
Start-Process $Url
)PS";

py::object ps_quote(py::handle value) {
    py::object text = sup::to_str(value);
    for (const char *quote : {"'", "\u2018", "\u2019", "\u201a", "\u201b"})
        text = text.attr("replace")(quote, py::str(quote) + py::str(quote));
    return text;
}

py::object shortcut_filename(py::handle label) {
    py::object kept = sup::strip(st.re_sub.call("[^A-Za-z0-9 ]+", "", label));
    if (!sup::truthy(kept)) kept = py::str("Quorvel");
    return py::str("Open ") + kept + py::str(".cmd");
}

py::object shortcut_script(py::handle label, py::handle language) {
    py::object name = G("computer_name")();
    py::object messages = G("SHORTCUT_NOT_FOUND");
    py::object message = messages.attr("get")(language, messages[py::str("ar")]);
    py::object quote = G("_ps_quote");
    py::object port = G("http_port")();
    py::object discovery = G("discovery_port")();
    py::object dport = sup::not_equals(discovery, py::int_(0)) ? discovery : G("http_port")() + py::int_(40000);
    py::object name_value = sup::truthy(G("name_is_valid")(name)) ? quote(name) : py::str("");
    py::object variant_value = quote(G("product_variant")());
    py::object label_value = quote(label);
    py::object message_value = quote(message);
    py::list values;
    values.append(py::make_tuple("@@NAME@@", name_value));
    values.append(py::make_tuple("@@PORT@@", sup::to_str(port)));
    values.append(py::make_tuple("@@DPORT@@", sup::to_str(dport)));
    values.append(py::make_tuple("@@VARIANT@@", variant_value));
    values.append(py::make_tuple("@@LABEL@@", label_value));
    values.append(py::make_tuple("@@MAGIC@@", G("DISCOVERY_MAGIC")));
    values.append(py::make_tuple("@@NOTFOUND@@", message_value));
    // one after the other: text put in by an earlier replacement is open to the later ones
    py::object text = G("_SHORTCUT_PS");
    for (py::handle pair : values) text = text.attr("replace")(pair[py::int_(0)], pair[py::int_(1)]);
    text = sup::strip(text).attr("replace")("\r\n", "\n").attr("replace")("\n", "\r\n");
    py::str launcher("");
    for (const char *line : kLauncher) launcher = py::str(launcher + py::str(line) + py::str("\r\n"));
    return launcher + text + py::str("\r\n");
}

}  // namespace

void register_shortcut(py::module_ &m) {
    m.attr("_SHORTCUT_PS") = kScript;
    m.attr("SHORTCUT_NOT_FOUND") = py::dict(
        "ar"_a = "لم يتم العثور على جهاز Quorvel الرئيسي على الشبكة.\n"
                 "تأكد أن الجهاز الرئيسي مفتوح ومتصل بنفس الشبكة، ثم حاول مرة أخرى.",
        "en"_a = "The main Quorvel computer was not found on the network.\n"
                 "Make sure it is switched on and connected to the same network, then try again.",
        "fr"_a = "L'ordinateur principal Quorvel est introuvable sur le réseau.\n"
                 "Vérifiez qu'il est allumé et connecté au même réseau, puis réessayez.");
    sup::def(m, "_ps_quote(value)", &ps_quote);
    sup::def(m, "shortcut_filename(label)", &shortcut_filename,
             "Returns the file name of the client shortcut for `label`: 'Open <label>.cmd' with only\n"
             "ASCII letters, digits and blanks kept ('Quorvel' when none is left). Raises TypeError for\n"
             "a label that is no text.");
    sup::def(m, "shortcut_script(label, language='ar')", &shortcut_script,
             "Returns the text of the client PCs' smart shortcut (a .cmd whose PowerShell part finds\n"
             "this computer by name, last address or LAN discovery, remembers it and opens it), with\n"
             "this server's name, ports and variant, the label, and the not-found message in\n"
             "`language` (Arabic when unknown), CRLF line ends. Raises nothing ordinary.");
}

}  // namespace lanwarden
