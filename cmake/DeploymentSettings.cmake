set(LUMIVERN_ENGINE_VERSION "1.2.41" CACHE STRING "Version of the Engine")
# Deployment settings of the Engine: production values by default, overridable per build.
set(LUMIVERN_WORKER_BASE_URL "https://app.lumivern.com" CACHE STRING "Web service origin (https, no trailing slash)")
set(LUMIVERN_WORKER_WS_URL "wss://worker.lumivern.com/ws/v2" CACHE STRING "Cloud worker WebSocket URL")
set(LUMIVERN_WORKER_HTTP_ORIGIN "https://worker.lumivern.com" CACHE STRING "Cloud worker HTTPS origin when the WebSocket URL cannot be parsed")
# The worker's REST origin is otherwise derived from the WebSocket URL's host, port dropped; a worker on
# another port (the local cloud emulator) names it here. The configuration file's "workerHttpOrigin" still wins.
set(LUMIVERN_WORKER_HTTP_ORIGIN_OVERRIDE "" CACHE STRING "Cloud worker HTTPS origin used instead of the derived one (empty: derive)")
set(LUMIVERN_SAFETY_NUMBER_TAG "LumiVern-SafetyNumber-v1" CACHE STRING "Tag shared with the cloud for the device safety number")

# Build settings of the Launcher.
set(LUMIVERN_GOOGLE_CLIENT_ID "418522764306-tirvaldesktoplauncherclient00001.apps.googleusercontent.com"
  CACHE STRING "Google OAuth client id of the desktop application")
set(LUMIVERN_SERVICE_BASE_URL "https://app.lumivern.com" CACHE STRING "Web service origin the Launcher signs in at")
set(LUMIVERN_GOOGLE_AUTH_ENDPOINT "https://accounts.google.com/o/oauth2/v2/auth"
  CACHE STRING "OAuth authorization endpoint the Launcher opens in the browser to sign in")
set(LUMIVERN_UPDATE_MANIFEST_URL "https://downloads.lumivern.com/launcher/portable-latest.json"
  CACHE STRING "Where the Launcher's update manifest is published")
# A placeholder key whose secret half was never kept: release builds set the key that signs their updates.
set(LUMIVERN_UPDATE_PUBLIC_KEY "RWSjLThcFbTjjIoj9W1yyniAtyR/gtcRu1rjqomvST5S/AyQH4JQd23o"
  CACHE STRING "minisign public key that every published Launcher must be signed with")
