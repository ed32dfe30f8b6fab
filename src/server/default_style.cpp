#include "src/server/default_style.h"

namespace server {

// clang-format off
const std::string_view kDefaultStyle = R"css(/* quillmark landing page: one centred column on a slowly shifting gradient. */
* {
    box-sizing: border-box;
}

html, body {
    height: 100%;
    margin: 0;
    padding: 0;
}

body {
    font-family: Arial, Helvetica, sans-serif;
    color: #ffffff;
    background: linear-gradient(45deg, #6e7dff, #00b5e2);
    background-size: 400% 400%;
    animation: gradientSwap 12s ease-in-out infinite alternate;
    display: flex;
    flex-direction: column;
    align-items: center;
    justify-content: center;
    min-height: 100vh;
    text-align: center;
    overflow-x: hidden;
}

@keyframes gradientSwap {
    0% {
        background-position: 0% 50%;
    }
    50% {
        background-position: 100% 50%;
    }
    100% {
        background-position: 0% 50%;
    }
}

h1 {
    font-size: 3.5em;
    font-weight: bold;
    letter-spacing: 0.04em;
    margin: 0 0 0.8em 0;
    text-shadow: 2px 4px 12px rgba(0, 0, 0, 0.25);
    animation: headingBounce 3s ease-in-out infinite;
}

@keyframes headingBounce {
    0%, 100% {
        transform: translateY(0);
    }
    50% {
        transform: translateY(-10px);
    }
}

ul {
    list-style: none;
    margin: 0;
    padding: 0;
    width: 100%;
    display: flex;
    flex-direction: column;
    align-items: center;
}

li {
    width: 80%;
    max-width: 600px;
    margin: 0.75em 0;
    padding: 1.2em 1.5em;
    background: rgba(255, 255, 255, 0.15);
    border: 1px solid rgba(255, 255, 255, 0.25);
    border-radius: 16px;
    box-shadow: 0 8px 24px rgba(0, 0, 0, 0.12);
    backdrop-filter: blur(6px);
    -webkit-backdrop-filter: blur(6px);
    animation: cardFloat 6s ease-in-out infinite;
    transition: transform 0.3s ease, box-shadow 0.3s ease, background 0.3s ease;
}

li:nth-child(2) {
    animation-delay: 1.5s;
}

li:nth-child(3) {
    animation-delay: 3s;
}

li:hover {
    transform: translateY(-8px) scale(1.02);
    background: rgba(255, 255, 255, 0.22);
    box-shadow: 0 14px 32px rgba(0, 0, 0, 0.2);
}

@keyframes cardFloat {
    0%, 100% {
        transform: translateY(0);
    }
    50% {
        transform: translateY(-6px);
    }
}

a {
    display: inline-block;
    color: #ffffff;
    font-size: 1.25em;
    font-weight: bold;
    text-decoration: none;
    padding: 0.6em 1.6em;
    border-radius: 999px;
    background: rgba(255, 255, 255, 0.2);
    border: 1px solid rgba(255, 255, 255, 0.35);
    animation: linkPulse 2.5s ease-in-out infinite;
    transition: transform 0.25s ease, background 0.25s ease, box-shadow 0.25s ease;
}

a:hover,
a:focus {
    transform: scale(1.1);
    background: rgba(255, 255, 255, 0.32);
    box-shadow: 0 0 18px rgba(255, 255, 255, 0.45);
    animation-play-state: paused;
    outline: none;
}

a:active {
    transform: scale(1.04);
}

@keyframes linkPulse {
    0%, 100% {
        box-shadow: 0 0 0 0 rgba(255, 255, 255, 0.35);
    }
    50% {
        box-shadow: 0 0 0 10px rgba(255, 255, 255, 0);
    }
}

.version {
    margin-top: 3em;
    font-size: 0.9em;
    font-weight: lighter;
    opacity: 0.75;
    letter-spacing: 0.05em;
}

@media (prefers-reduced-motion: reduce) {
    body,
    h1,
    li,
    a {
        animation: none;
        transition: none;
    }
}

@media (max-width: 768px) {
    h1 {
        font-size: 2.4em;
    }

    h2 {
        font-size: 1.5em;
    }

    li {
        width: 90%;
        padding: 1em 1.1em;
    }

    a {
        font-size: 1.1em;
        padding: 0.55em 1.3em;
    }

    .version {
        margin-top: 2.2em;
        font-size: 0.8em;
    }
}

@media (max-width: 480px) {
    h1 {
        font-size: 2em;
        letter-spacing: 0.02em;
    }

    li {
        width: 94%;
        margin: 0.5em 0;
        border-radius: 12px;
    }

    a {
        display: block;
        font-size: 1em;
    }
}

h2 {
    font-size: 2em;
    font-weight: bold;
    margin: 0 0 0.6em 0;
    text-shadow: 1px 2px 8px rgba(0, 0, 0, 0.2);
}

p {
    line-height: 1.6;
    margin: 0.5em 0;
}

code,
pre {
    font-family: "SFMono-Regular", Consolas, "Liberation Mono", Menlo, monospace;
    font-size: 0.9em;
    background: rgba(0, 0, 0, 0.18);
    border-radius: 6px;
    padding: 0.15em 0.4em;
}

pre {
    text-align: left;
    padding: 1em;
    overflow-x: auto;
    max-width: 600px;
    width: 80%;
}

a:focus-visible {
    outline: 2px solid rgba(255, 255, 255, 0.9);
    outline-offset: 4px;
}

::selection {
    background: rgba(255, 255, 255, 0.35);
    color: #1f2a6b;
}

.version::before {
    content: "";
    display: block;
    width: 48px;
    height: 2px;
    margin: 0 auto 1em auto;
    background: rgba(255, 255, 255, 0.45);
    border-radius: 2px;
}

.version a {
    font-size: 1em;
    padding: 0;
    background: none;
    border: none;
    animation: none;
    text-decoration: underline;
}

footer {
    position: fixed;
    bottom: 0;
    width: 100%;
    padding: 0.75em 0;
    font-size: 0.8em;
    opacity: 0.6;
}

@media (prefers-color-scheme: dark) {
    body {
        background: linear-gradient(45deg, #3f4bb8, #007a99);
        background-size: 400% 400%;
    }

    li {
        background: rgba(255, 255, 255, 0.1);
    }
}

@media print {
    body {
        background: #ffffff;
        color: #000000;
        animation: none;
    }

    h1 {
        text-shadow: none;
        animation: none;
    }

    li {
        background: none;
        border: 1px solid #999999;
        box-shadow: none;
        animation: none;
    }

    a {
        color: #000000;
        background: none;
        border: none;
        animation: none;
    }

    a::after {
        content: " (" attr(href) ")";
        font-weight: normal;
    }
}

@media (forced-colors: active) {
    li,
    a {
        border: 1px solid CanvasText;
        backdrop-filter: none;
    }
}

@media (prefers-reduced-transparency: reduce) {
    li {
        background: #5a8ff0;
        backdrop-filter: none;
        -webkit-backdrop-filter: none;
    }

    a {
        background: #4c7de0;
    }
}

::-webkit-scrollbar {
    width: 10px;
}

::-webkit-scrollbar-thumb {
    background: rgba(255, 255, 255, 0.35);
    border-radius: 5px;
}

::-webkit-scrollbar-track {
    background: rgba(0, 0, 0, 0.08);
}

img,
svg {
    max-width: 100%;
    height: auto;
}

/* the end of styles */
)css";
// clang-format on

}  // namespace server
