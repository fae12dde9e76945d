# The WebView2 SDK, restored by scripts/setup.sh (dotnet restore of scripts/webview2.proj) into the
# NuGet package cache. Defines the target webview2_sdk (its headers) and WEBVIEW2_LOADER_DLL (the
# x64 loader that ships beside the program).
file(READ "${CMAKE_SOURCE_DIR}/scripts/webview2.proj" _proj)
if(NOT _proj MATCHES "Include=\"Microsoft.Web.WebView2\" Version=\"\\[([0-9.]+)\\]\"")
  message(FATAL_ERROR "scripts/webview2.proj names no version of Microsoft.Web.WebView2")
endif()
set(WEBVIEW2_VERSION "${CMAKE_MATCH_1}")

if(DEFINED ENV{NUGET_PACKAGES})
  set(_nuget "$ENV{NUGET_PACKAGES}")
else()
  set(_nuget "$ENV{HOME}/.nuget/packages")
endif()
set(WEBVIEW2_SDK "${_nuget}/microsoft.web.webview2/${WEBVIEW2_VERSION}/build/native" CACHE PATH "WebView2 SDK (build/native)")
if(NOT EXISTS "${WEBVIEW2_SDK}/include/WebView2.h")
  message(FATAL_ERROR "WebView2 SDK ${WEBVIEW2_VERSION} not found in ${WEBVIEW2_SDK}: scripts/setup.sh fetches it "
    "with the .NET SDK (dotnet restore of scripts/webview2.proj), and says so when the .NET SDK is missing")
endif()
set(WEBVIEW2_LOADER_DLL "${WEBVIEW2_SDK}/x64/WebView2Loader.dll")

# The SDK includes "EventToken.h"; MinGW ships the same header as eventtoken.h, and this file
# system tells the two apart.
set(_shim "${CMAKE_BINARY_DIR}/webview2-shim")
file(MAKE_DIRECTORY "${_shim}")
find_file(_eventtoken eventtoken.h PATHS /usr/share/mingw-w64/include /usr/x86_64-w64-mingw32/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT _eventtoken)
  message(FATAL_ERROR "MinGW's eventtoken.h not found")
endif()
if(NOT EXISTS "${_shim}/EventToken.h")
  file(CREATE_LINK "${_eventtoken}" "${_shim}/EventToken.h" SYMBOLIC)
endif()

add_library(webview2_sdk INTERFACE)
target_include_directories(webview2_sdk SYSTEM INTERFACE "${WEBVIEW2_SDK}/include" "${_shim}")
