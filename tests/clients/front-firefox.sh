#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Firefox ESR, headless and without a network, with the front in a fresh
# profile: named in the profile's pkcs11.txt (profile), or added by an
# enterprise policy, SecurityDevices, in Firefox's distribution directory
# (policy; the directory is the system's, so only beside the installed
# package). Firefox loads the front and searches the token (its DEBUG trace);
# afterwards NSS's certutil on that profile lists the certificate and exports
# it, against the committed file.
# Usage: front-firefox.sh profile|policy path/to/libvelmorvault-mt.so
way=${1:-}
shift
. "$(dirname "$0")/front.sh"
require firefox-esr certutil unshare
case $way in profile | policy) ;; *) missing "profile or policy, not \"$way\"" ;; esac

profile=$tmp/profile
mkdir "$profile"
# Nothing in the background: no updates, telemetry, safe browsing, remote
# settings or captive-portal probes. Firefox runs in a network namespace of
# its own, which has only a loopback interface, so whatever a preference
# missed reaches nothing.
cat >"$profile/user.js" <<'PREFS'
user_pref("app.update.auto", false);
user_pref("app.normandy.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("browser.safebrowsing.provider.mozilla.updateURL", "");
user_pref("browser.search.update", false);
user_pref("browser.region.network.url", "");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.systemAddon.update.enabled", false);
user_pref("media.gmp-manager.url", "");
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.predictor.enabled", false);
user_pref("network.prefetch-next", false);
user_pref("network.trr.mode", 5);
user_pref("security.OCSP.enabled", 0);
user_pref("security.remote_settings.crlite_filters.enabled", false);
user_pref("services.settings.server", "");
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.server", "");
PREFS

if [ "$way" = profile ]; then
  run certutil -N -d "sql:$profile" --empty-password
  succeeded "certutil -N creates the profile's NSS database"
  printf '\nlibrary=%s\nname=VelmorVault\n' "$front" >>"$profile/pkcs11.txt"
else
  distribution=$(dirname "$(readlink -f "$(command -v firefox-esr)")")/distribution
  policies=$distribution/policies.json
  if [ -e "$policies" ]; then
    fail "no policies.json of someone else's in $distribution"
    finish
    exit
  fi
  mkdir -p "$distribution"
  printf '{"policies": {"SecurityDevices": {"VelmorVault": "%s"}}}\n' "$front" >"$policies"
  trap 'rm -f "$policies"; rm -rf "$tmp"' EXIT
fi

echo '<p>VelmorVault</p>' >"$tmp/page.html"
export DEBUG=1
run_to "$tmp/firefox.out" timeout 120 unshare --net --map-root-user env MOZ_CRASHREPORTER_DISABLE=1 \
  firefox-esr --headless --no-remote --profile "$profile" --screenshot "$tmp/page.png" "file://$tmp/page.html"
unset DEBUG
succeeded "$way: Firefox starts headless, takes a screenshot of a page and ends"
[ "$way" = profile ] || rm -f "$policies"
for call in C_Initialize C_GetTokenInfo C_OpenSession C_FindObjects; do
  has "$way: Firefox calls the front's $call" "VelmorVault: $call()" "$(cat "$tmp/firefox.out")"
done
has "$way: the profile's pkcs11.txt names the front" "library=$front" "$(cat "$profile/pkcs11.txt")"

run certutil -L -d "sql:$profile" -h all
succeeded "$way: certutil -L -h all on the profile"
listed "$way: certutil -L -h all on the profile lists the certificate" ,, "$out"
printf '%s\n' "$pin" >"$tmp/pin"
run_to "$tmp/cert.der" certutil -L -d "sql:$profile" -h VelmorVault -f "$tmp/pin" -n "$nickname" -r
succeeded "$way: certutil -L -h VelmorVault -n '$nickname' -r on the profile"
same "$way: the committed certificate, byte for byte" "$cert_der" "$tmp/cert.der"

finish
