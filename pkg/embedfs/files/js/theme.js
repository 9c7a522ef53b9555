// Runs first in every page head so the page is never painted in the wrong theme.
(function () {
    var theme = localStorage.getItem("theme");
    if (!theme) {
        theme = "system";
    }
    if (theme === "system") {
        theme = window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
    }
    if (theme === "dark") {
        document.documentElement.classList.add("dark");
    } else {
        document.documentElement.classList.remove("dark");
    }
})();
