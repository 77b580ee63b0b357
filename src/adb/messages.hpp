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
// The TV asks "Allow USB debugging?" with a tick box below: "Always allow from this
// computer". Without the tick the TV asks again whenever the connection is made anew.
inline constexpr std::string_view kApprovePrompt =
    "Approve the prompt on your Fire TV: tick “Always allow from this computer”, then choose "
    "Allow.";
// What stops a prompt from ever being answered: it was denied (the TV then stays silent),
// or it is stuck; both clear when debugging is switched off and on or the TV restarts.
inline constexpr std::string_view kAuthorizationTimedOut =
    "Authorization timed out. On the TV, tick “Always allow from this computer” and choose "
    "Allow, then try again. If no prompt appeared, or Deny was chosen, turn ADB debugging off "
    "and on again in the TV’s Developer options (or restart the TV), then try again.";
// A TV with Wireless debugging's encrypted, paired connections only.
inline constexpr std::string_view kWantsPairing =
    "Could not connect: the Fire TV asks for Wireless debugging with pairing, which the Bridge "
    "does not speak. In the TV’s Developer options, switch on ADB debugging (network "
    "debugging on port 5555), or use Google’s Android Platform Tools.";
inline constexpr std::string_view kCancelled = "Operation cancelled.";
inline constexpr std::string_view kConnectedTo = "Connected to ";
inline constexpr std::string_view kCopyingFiles =
    "Copying the app’s data files to the TV… Keep the Fire TV powered on.";
inline constexpr std::string_view kFilesNotCopied =
    "The app is installed, but its data files could not be copied to the TV, so it may not "
    "start. Install it again to retry. The reason: ";
inline constexpr std::string_view kPreparingParts = "Preparing the app’s parts for the TV…";
inline constexpr std::string_view kInstalling = "Installing the APK… Keep the Fire TV powered on.";

// Shell command errors.
inline constexpr std::string_view kApproveAndRetry =
    "approve the prompt on the Fire TV (tick “Always allow from this computer”, then Allow), "
    "then retry";
inline constexpr std::string_view kOfflineOrNotAuthorised =
    "the Fire TV is offline or not authorised: ";
inline constexpr std::string_view kTimedOutOrClosed = "command timed out or Bridge closed";
inline constexpr std::string_view kShellFailed = "ADB shell failed: ";

}  // namespace kestrova::adb::text
