#pragma once

// The user-facing texts both ADB engines publish, so an install or a shell command reads
// the same whichever engine ran it.

#include <string_view>

namespace kestrova::adb::text {

// Install stages and outcomes.
inline constexpr std::string_view kConnectingTo = "Connecting to ";
inline constexpr std::string_view kCouldNotConnect = "Could not connect";
inline constexpr std::string_view kCouldNotStart = "ADB could not start";
inline constexpr std::string_view kConnectAdvice =
    ". Check that both devices are on the same network and ADB debugging is enabled.";
inline constexpr std::string_view kApprovePrompt =
    "Approve the ADB debugging prompt on your Fire TV.";
inline constexpr std::string_view kAuthorizationTimedOut =
    "Authorization timed out. Approve the Fire TV prompt, choose “Always allow”, then try again.";
inline constexpr std::string_view kCancelled = "Operation cancelled.";
inline constexpr std::string_view kConnectedTo = "Connected to ";
inline constexpr std::string_view kInstalling = "Installing the APK… Keep the Fire TV powered on.";

// Shell command errors.
inline constexpr std::string_view kApproveAndRetry =
    "approve the ADB debugging prompt on the Fire TV, then retry";
inline constexpr std::string_view kOfflineOrNotAuthorised =
    "the Fire TV is offline or not authorised: ";
inline constexpr std::string_view kTimedOutOrClosed = "command timed out or Bridge closed";
inline constexpr std::string_view kShellFailed = "ADB shell failed: ";

}  // namespace kestrova::adb::text
