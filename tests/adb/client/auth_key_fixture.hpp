#pragma once

// A test-only RSA-2048 key made with `openssl genpkey -algorithm RSA -pkeyopt
// rsa_keygen_bits:2048`, the public line `adb pubkey` printed for it (without the
// comment), and the signature `openssl pkeyutl -sign -pkeyopt digest:sha1` made of the
// 20 bytes 00 01 .. 13: answers from the reference tools, made once, never by our code.

namespace kestrova::testing {

inline constexpr char kFixtureKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC+D8mdM6Nozmoz\n"
    "OlHAtLFkxVAOyKDdq1Hs1LF7R44DbAM55rwEKBjqH1ISb9hVrUKNqwKxtvLy2UAF\n"
    "SPOD9c8hkrqZRST0KTgJIeHdP1P+czM7WbtrSVIC9ixGL7folimkKSdEZz7UNWrc\n"
    "DqSiKONXbhWwP84bf4kaW2jfUWObA1KIGyHMVaD5oGbuGTHBmwO+fqvY/6CXN9y+\n"
    "DXDamhoz1wj58JteenSNfzAK5IZVGnfuuamdlfD6rDSEehTxnzHj0EmP6pGJzmAR\n"
    "tZksV/SNAqwMm7zXmOHw9qpg5B4AIkX7l2U7bfQ2y40t9diYgd+5Dw1yYJza9Q/A\n"
    "Cr9Rt8rdAgMBAAECggEAJ9M+D1slKA5skWxsegFC1JdFxbtDff9qjMIqqGbfepcU\n"
    "+/p9ti9CvTgv5d4ayiUid3X4fA2WTc25DQJyyFlm/CV3RSuIaUMD02IOpmIhMwWn\n"
    "nA2a6Im2DhnQQCq6khl5A0V+TWaG80d4K0FEPRhtPsI5+DL+eKOaMnQp/vVadj34\n"
    "XhW0xx6Jn8ZJfXDCViOJgeOendTHit+F6dhKiN58H9O5axQvSF7eQ5CfKoLLbekl\n"
    "97JG7Jgmst0to8MJ1u4cPYcALHTQBrpRBE/zjHpMB/7NiHQ9KnTODTVbFpvybv0m\n"
    "QRImlhAayQnKAGMDxeGC4DGs26r8vugfavLMijLAjwKBgQD4y3zU1g5ega6B1Obj\n"
    "udseltSkwW3C+GSm3J2S9VF2PUPDpuQ/i4wLwi6tB+iiQY3rMkMrdQpR/wnfXxGn\n"
    "I3LBD10Pi9Jm6yLNf50mx9UCbIIgHAMY4BE6UWcN8lCybA1Mi7NUSnu6XogNB2Wg\n"
    "WTSkc0Hy8RHpWrYrQ+PHIs0eQwKBgQDDkN1LUMKi9mnLc8XcEv42WeR17a7wq2qa\n"
    "+mdsmxRLS+SN5EaxGa8Px8Ptx9yjjYpL3YBHDigHzl1R+AL1iaWZw9OLrXv+hYjW\n"
    "jimjJH0eu0n7MwMmF9Y9VhEl7Q0dIm4UAcsl+X/QZ0rV30bCH/DRnaZ1ODTA1Pdd\n"
    "5fzUZA8wXwKBgCjGiPYFAyPgEy66KwFFs7DmvYEnJose1Lg4TicIx8oeLl4Bm0UC\n"
    "5PgEYkv/kNQO9GiIu1ODAicAKqkOVsFS4PrdPr5OhzRQ80pE0QfLFpEoIYeLr8JC\n"
    "7u/k6YPyo+EqLl/OQZzd/DtGRPwFq1VFaYhOT4+2jN32/QZIQSug+4crAoGAUCws\n"
    "PHsQP+SK/IgqvgzfQILboOjexfVQD9bF3YU57aBgQzcpL+NanDqF/Q3pSvd0kaNt\n"
    "ujN4f7K/GSJ2fBiA1iesqt9lLLOrpGHFegc0cAvRyXRhPxWYk66b+xNSQ/ZgcD1H\n"
    "/fppxpMB3+nXxS9490YM/pMbNU5ZVpo5awzWGTsCgYEA4N7g1D322JNDyS1W9dp6\n"
    "KHIyDfUaGL76ron486SwuU8607eOiHK4aDMUDlSIsYA9PjiAXdFs2lJtnRQKpY7h\n"
    "IZP1DLitjzvKR9ASeEzbJB58w40cNiD3Ls+fFgaKCyEWNkZU2g+AJ/SIbK2DVJZl\n"
    "ZW0pnxhLbCf+C4YGL6ng9RQ=\n"
    "-----END PRIVATE KEY-----\n";

inline constexpr char kFixtureAdbPublicKey[] =
    "QAAAAIuiWTzdyrdRvwrAD/XanGByDQ+534GY2PUtjcs29G07ZZf7RSIAHuRgqvbw4ZjXvJsM"
    "rAKN9FcsmbURYM6JkeqPSdDjMZ/xFHqENKz68JWdqbnudxpVhuQKMH+NdHpem/D5CNczGpra"
    "cA2+3DeXoP/Yq36+A5vBMRnuZqD5oFXMIRuIUgObY1HfaFsaiX8bzj+wFW5X4yiipA7cajXU"
    "PmdEJymkKZboty9GLPYCUklru1k7M3P+Uz/d4SEJOCn0JEWZupIhz/WD80gFQNny8raxAquN"
    "Qq1V2G8SUh/qGCgEvOY5A2wDjkd7sdTsUavdoMgOUMVksbTAUTozas5oozOdyQ++bAVyAeej"
    "1VCW5kZ4iuSpMmP73nqInd584etis8kxC51C0hDefgEKquLkP+OryUvowetLDnl0/Axw8tz8"
    "w1xULsfNkjzLdW5NIpDmHH5q6mJWdGlOd2B/Wa79F/ZWWAZCUmETmBFFES0gg6qayvYcAa4c"
    "tx9veqGut6bCBmi8d7f1GDeJcxKPQoob7ZENKDSAm374n1M4+7kuTA9copwlZbExfH9KuUrT"
    "fF+qvdFsq0UZdypEEKO8iZhUvfEDht5fdNBj3lM9Mos3x6pfl/4RHIE8S9+9WeZIHfJ5DIhX"
    "NKMxjRRrZCGZ/nmhZwSTcmKYZw8aWgoNffiQOMnupxh1TgEAAQA=";

// Hex of the signature of the token 00 01 02 .. 13.
inline constexpr char kFixtureSignatureHex[] =
    "b3b17e3d72b9f52c84d6b4386126854452086ad4730d36bc63872ab60ebdd81712f7cb4e"
    "b212e7df5070ca5b51003aa892ca45031cd70ba718100cc9c748a963d34e84f6ff4e14fa"
    "7a124833d2291d29b65db551fc47e7b6641b75430e188e6147c9b347046f045cdf7e0e8c"
    "23c95c4d97599dc64549ba49f8e182df5255d15759a25b9d6dd4a63d1d5f8e7d5f9e7760"
    "a5c998f31935bf273462b974a2898da6bcd42b352abdb7561b0fdd28b248651d5a128227"
    "d804e98f40830e25955a17d5ae74c2b19a6102ae16a2959266e35d0586929672dbb8b2b8"
    "39f95488fb1d6c55bd935e8b0e4fd0f00bc274f95584b4bc38ab5db867c6bc289c7edcd0"
    "553ee3b9";

}  // namespace kestrova::testing
