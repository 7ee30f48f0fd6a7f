// The page around the program. Each file chosen or dropped gets a result on the page: what the
// program printed, a summary of what it did, and the output to save. The program runs in a
// worker, a new one for each file (so nothing carries over from one run to the next, and the
// memory of a large file is given back), one file after another; the worker's code is brisol.js
// (worker.js in the sources), started from its own source text, which works from a file:// page
// as well as from a server.
"use strict";

(() => {
    const fileInput = document.getElementById("input-file");
    const outputName = document.getElementById("output-name");
    const outputProblem = document.getElementById("output-problem");
    const outputFieldParts = document.querySelectorAll(".output-field");
    const batchMessage = document.getElementById("batch-message");
    const resultList = document.getElementById("results");

    if (typeof brisolWorker !== "function") {
        batchMessage.textContent = "The page's program, brisol.js, did not load: the page " +
            "cannot rewrite anything. Is brisol.js beside index.html?";
        batchMessage.hidden = false;
        return;
    }
    const workerUrl = URL.createObjectURL(
        new Blob([`(${brisolWorker})();\n`], { type: "text/javascript" }));
    // Smaller files take a moment: no progress to show.
    const progressFrom = 4 * 1048576;

    const counts = new Intl.NumberFormat("en-US");
    const reservedOnWindows = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])$/i;

    // ----- names -----------------------------------------------------------------------------

    // Why the browser would not save under `name` as it stands (it would change it or refuse
    // it), or null. Every rule is one some browser applies on some system to a download's name.
    function nameProblem(name) {
        if (name === "") {
            return "Type the name to save the result under.";
        }
        if (name === "." || name === "..") {
            return `“${name}” names a folder, not a file.`;
        }
        if (/[/\\]/.test(name)) {
            return "A name cannot hold / or \\: the result goes into the folder the browser " +
                "saves to, or the one you choose. Type the file's name alone.";
        }
        const hidden = name.match(/[\p{Cc}\p{Cf}\u2028\u2029]/u);
        if (hidden !== null) {
            const code = hidden[0].codePointAt(0).toString(16).toUpperCase().padStart(4, "0");
            return `The name holds an invisible character (U+${code}), such as a tab or a ` +
                "line break.";
        }
        const refused = name.match(/["*:<>?|]/);
        if (refused !== null) {
            return `The name holds “${refused[0]}”, which the browser would turn into “_”: ` +
                "Windows takes none of \" * : < > ? | in a name.";
        }
        if (/^\s/u.test(name)) {
            return "The name starts with a blank, which the browser would turn into “_”.";
        }
        if (/\s$/u.test(name)) {
            return "The name ends with a blank, which the browser would turn into “_”.";
        }
        if (name.startsWith(".")) {
            return "The name starts with a dot, which the browser would drop.";
        }
        if (name.endsWith(".")) {
            return "The name ends with a dot, which the browser would drop.";
        }
        if (name.startsWith("~") || name.endsWith("~")) {
            return "The name starts or ends with “~”, which the browser would turn into “_”.";
        }
        const device = name.split(".")[0];
        if (reservedOnWindows.test(device)) {
            return `Windows keeps the name “${device}” for a device: type another.`;
        }
        if (new TextEncoder().encode(name).length > 255) {
            return "The name is longer than the 255 bytes most systems take.";
        }
        return null;
    }

    // fw.hex -> fw.fixed.hex, fw -> fw.fixed, .hex -> fixed.hex; made into a name that
    // nameProblem() takes.
    function derivedName(inputName) {
        const dot = inputName.lastIndexOf(".");
        let name = dot > 0 ? `${inputName.slice(0, dot)}.fixed${inputName.slice(dot)}`
                 : dot === 0 ? `fixed${inputName}`
                 : `${inputName}.fixed`;
        name = name.replace(/[/\\"*:<>?|\p{Cc}\p{Cf}\u2028\u2029]/gu, "_")
            .replace(/^[\s.~]+|[\s.~]+$/gu, "");
        if (reservedOnWindows.test(name.split(".")[0])) {
            name = `_${name}`;
        }
        return nameProblem(name) === null ? name : "fixed.hex";
    }

    // ----- words -----------------------------------------------------------------------------

    function plural(count, one, many) {
        return `${counts.format(count)} ${count === 1 ? one : many}`;
    }

    function sizeText(bytes) {
        const exact = plural(bytes, "byte", "bytes");
        return bytes < 1048576 ? exact : `${exact} (${(bytes / 1048576).toFixed(1)} MiB)`;
    }

    function mebibytes(size) {
        return `${Math.ceil(size / 1048576)} MiB`;
    }

    function summaryRows(summary) {
        const blank = summary.blankLinesWithoutRecord;
        const dropped = summary.linesWithoutRecord === 0 || blank === 0 ? ""
                      : blank === summary.linesWithoutRecord ? " (all blank)"
                      : ` (${counts.format(blank)} blank)`;
        return [
            ["Records written", counts.format(summary.records)],
            ["Checksums changed", counts.format(summary.changedChecksums)],
            ["Lines without a record, dropped", counts.format(summary.linesWithoutRecord) + dropped],
        ];
    }

    // What in the input makes the output other than someone expecting valid Intel HEX expects.
    function summaryWarnings(file, summary) {
        const warnings = [];
        if (summary.records === 0) {
            warnings.push(file.size === 0 ? `${file.name} is empty, so the result is empty too.`
                : `${file.name} holds no Intel HEX record (no “:” starts one), so the result ` +
                  "is empty. Is it an Intel HEX file?");
        }
        if (summary.recordsWithLowerCase !== 0) {
            const one = summary.recordsWithLowerCase === 1;
            warnings.push(`${plural(summary.recordsWithLowerCase, "record holds", "records hold")} ` +
                "lower-case hexadecimal digits (a–f). Brisol counts each of them as 0, as it " +
                "counts every character that is not 0–9 or A–F, so " +
                (one ? "its new checksum is not the one" : "their new checksums are not the ones") +
                " other tools compute. Write the digits in upper case to get " +
                (one ? "that." : "those."));
        }
        if (summary.recordsWithOtherCharacters !== 0) {
            warnings.push(`${plural(summary.recordsWithOtherCharacters, "record holds",
                                    "records hold")} characters that are not hexadecimal ` +
                "digits, such as a line end inside a record shorter than its byte count says; " +
                "each counts as 0.");
        }
        if (summary.endsInsideRecord !== 0) {
            warnings.push("The file ends inside its last record: the characters missing count " +
                "as 0.");
        }
        if (summary.textSize + 1 < file.size) {
            warnings.push(`A Ctrl-Z, which ends a text, stands at byte ` +
                `${counts.format(summary.textSize + 1)}: Brisol reads no further, so the ` +
                `${plural(file.size - summary.textSize - 1, "byte", "bytes")} after it are ` +
                "dropped.");
        }
        return warnings;
    }

    // ----- results ---------------------------------------------------------------------------

    // The one result that the form's "Save as" names, while it may still be saved.
    let formOwner = null;
    // Set when a name is typed with no result to name: that name is for the next file.
    let nameTypedForNext = false;
    let batch = null;
    let resultCount = 0;

    function element(tag, properties = {}, children = []) {
        const made = Object.assign(document.createElement(tag), properties);
        made.append(...children);
        return made;
    }

    // A result's own "Save as" field, when several files share the page.
    function ownNameField(result, name) {
        const id = `${result.id}-name`;
        const field = element("input", {
            type: "text", id, className: "output-name", value: name, spellcheck: false,
            autocomplete: "off", autocapitalize: "off",
        });
        const problem = element("p", { className: "problem", id: `${id}-problem` });
        problem.setAttribute("aria-live", "polite");
        field.setAttribute("aria-describedby", problem.id);
        const label = element("label", { htmlFor: id, textContent: "Save as" });
        return { field, problem, parts: element("div", { className: "name-row" },
                                                [label, field, problem]) };
    }

    function makeResult(file, sharesPage) {
        const id = `result-${++resultCount}`;
        const result = { id, file, output: null, outputUrl: null, stop: null };
        const title = element("h2", { id: `${id}-title` }, [
            element("span", { className: "file-name", textContent: file.name }),
            " ",
            element("span", { className: "file-size", textContent: sizeText(file.size) }),
        ]);
        result.progress = element("progress");
        result.progress.setAttribute("aria-labelledby", `${id}-progress-text`);
        result.progressText = element("span", { id: `${id}-progress-text`,
                                                className: "progress-text" });
        const cancel = element("button", { type: "button", className: "cancel",
                                           textContent: "Cancel" });
        cancel.addEventListener("click", () => result.stop?.());
        result.progressRow = element("div", { className: "progress-row", hidden: true },
                                     [result.progress, result.progressText, cancel]);
        result.message = element("p", { className: "message", hidden: true });
        result.summary = element("dl", { className: "summary", hidden: true });
        result.warnings = element("ul", { className: "warnings", hidden: true });
        for (const outcome of [result.message, result.summary, result.warnings]) {
            outcome.setAttribute("aria-live", "polite");
        }
        result.saveButton = element("button", { type: "button", className: "save" });
        result.saveButton.addEventListener("click", () => saveByDownload(result));
        result.saveNote = element("p", { className: "save-note" });
        result.saveNote.setAttribute("aria-live", "polite");
        const saveParts = [result.saveButton];
        if (typeof showSaveFilePicker === "function") {
            const inFolder = element("button", { type: "button", className: "save-in-folder",
                                                 textContent: "Save in a folder…" });
            inFolder.addEventListener("click", () => saveInFolder(result));
            saveParts.push(inFolder);
        }
        const saveRow = [element("div", { className: "save-buttons" }, saveParts),
                         result.saveNote];
        if (sharesPage) {
            const own = ownNameField(result, derivedName(file.name));
            result.nameField = own.field;
            result.nameProblem = own.problem;
            own.field.addEventListener("input", () => refreshName(result));
            saveRow.unshift(own.parts);
        } else {
            result.nameField = outputName;
            result.nameProblem = outputProblem;
        }
        result.saveRow = element("div", { className: "save-row", hidden: true }, saveRow);
        result.console = element("pre", { className: "console", hidden: true });
        result.console.setAttribute("role", "log");
        result.console.setAttribute("aria-label", `What Brisol printed for ${file.name}`);
        result.section = element("section", { className: "result", id }, [
            title, result.progressRow, result.message, result.summary, result.warnings,
            result.saveRow, result.console,
        ]);
        result.section.setAttribute("aria-labelledby", title.id);
        setState(result, "waiting");
        return result;
    }

    function setState(result, state) {
        result.section.dataset.state = state;
        result.section.setAttribute("aria-busy", String(state === "running"));
    }

    // The Save button and the message beside the name, for the name the field shows now.
    function refreshName(result) {
        const problem = nameProblem(result.nameField.value);
        result.nameProblem.textContent = problem ?? "";
        result.nameField.setAttribute("aria-invalid", String(problem !== null));
        result.saveButton.textContent = problem === null ? `Save ${result.nameField.value}`
                                                         : "Save";
        return problem;
    }

    function showMessage(result, text) {
        result.message.textContent = text;
        result.message.hidden = false;
    }

    function showProgress(result, answer) {
        if (result.file.size < progressFrom) {
            return;
        }
        result.progressRow.hidden = false;
        if (answer.kind === "reading") {
            result.progress.max = answer.total;
            result.progress.value = answer.done;
            result.progressText.textContent = `Reading: ${(answer.done / 1048576).toFixed(1)} ` +
                `of ${(answer.total / 1048576).toFixed(1)} MiB`;
        } else {
            result.progress.removeAttribute("value");
            result.progressText.textContent = "Rewriting the records…";
        }
    }

    // Ends a worker that has answered once the page has drawn the answer. Ending a worker gives
    // its memory back to the system, and with a large file's memory that holds up whatever the
    // page's thread does meanwhile (the layout of the answer, drawn at once, by a tenth of a
    // second); once the answer is drawn, the page's thread has nothing to do.
    function endWhenDrawn(worker) {
        let ended = false;
        const end = () => {
            if (!ended) {
                ended = true;
                worker.terminate();
            }
        };
        requestAnimationFrame(() => setTimeout(end, 0));
        // A page out of sight draws nothing.
        setTimeout(end, 1000);
    }

    // Runs the file in a worker of its own; resolves to the worker's answer, or to
    // { kind: "cancelled" } once result.stop() ends the worker.
    function runInWorker(result, runName) {
        return new Promise((resolve) => {
            const worker = new Worker(workerUrl);
            const finish = (answer) => {
                if (answer.kind === "cancelled") {
                    worker.terminate();
                } else {
                    endWhenDrawn(worker);
                }
                result.stop = null;
                resolve(answer);
            };
            result.stop = () => finish({ kind: "cancelled" });
            worker.addEventListener("message", ({ data }) => {
                if (data.kind === "reading" || data.kind === "rewriting") {
                    showProgress(result, data);
                } else {
                    finish(data);
                }
            });
            worker.addEventListener("error", (event) => {
                event.preventDefault();
                finish({ kind: "no-program", message: event.message });
            });
            worker.postMessage({ file: result.file, outputName: runName });
        });
    }

    function showConsole(result, bytes) {
        result.console.textContent = new TextDecoder().decode(bytes).replaceAll("\r\n", "\n");
        result.console.hidden = false;
    }

    function showSummary(result, summary) {
        result.summary.replaceChildren(...summaryRows(summary).flatMap(([term, value]) => [
            element("dt", { textContent: term }), element("dd", { textContent: value }),
        ]));
        result.summary.hidden = false;
        const warnings = summaryWarnings(result.file, summary);
        result.warnings.replaceChildren(
            ...warnings.map((text) => element("li", { textContent: text })));
        result.warnings.hidden = warnings.length === 0;
    }

    function othersHoldResults(result) {
        return batch.results.some((other) => other !== result && other.output !== null);
    }

    // The outcome of the file's run: every answer but "done" is the page's own message; "done"
    // shows the program's console text, the summary, and the output to save if it can be saved.
    function showAnswer(result, answer) {
        result.progressRow.hidden = true;
        switch (answer.kind) {
        case "cancelled":
            showMessage(result, "Cancelled: nothing was rewritten.");
            break;
        case "too-large":
            showMessage(result, `${result.file.name} holds ${mebibytes(result.file.size)}: this ` +
                `page takes files of up to ${mebibytes(answer.largest)}. The brisol program ` +
                "itself takes files of any size.");
            break;
        case "unreadable":
            showMessage(result, answer.changed
                ? `${result.file.name} changed while it was read. Choose it again to rewrite ` +
                  "it as it is now."
                : `The browser could not read ${result.file.name}: it may have been moved or ` +
                  "deleted since it was chosen. Choose it again.");
            break;
        case "out-of-memory":
            showMessage(result, `This browser could not give the page the memory that ` +
                `${result.file.name} (${mebibytes(result.file.size)}) needs. The brisol ` +
                "program itself takes files of any size.");
            break;
        case "no-program":
            showMessage(result, `This browser cannot run the page's program: ${answer.message}`);
            break;
        case "done":
            showConsole(result, answer.console);
            if (answer.status !== 0) {
                showMessage(result, `Brisol ended with exit status ${answer.status}: there is ` +
                    "nothing to save.");
                break;
            }
            showSummary(result, answer.summary);
            if (!answer.outputHeld) {
                showMessage(result, `The result, ${sizeText(answer.outputSize)}, is more than ` +
                    "this browser can hold for saving, so there is nothing to save. " +
                    (othersHoldResults(result)
                        ? "It holds the results of every file on the page at once: choose or " +
                          "drop this file alone to save its result."
                        : "The brisol program itself has no such limit."));
                break;
            }
            result.output = answer.output;
            refreshName(result);
            result.saveRow.hidden = false;
            setState(result, "done");
            return;
        }
        setState(result, answer.kind === "cancelled" ? "cancelled" : "failed");
        if (formOwner === result) {
            formOwner = null;
        }
    }

    async function runBatch(current) {
        for (const result of current.results) {
            if (current.ended) {
                return;
            }
            const name = result.nameField.value;
            const runName = nameProblem(name) === null ? name : derivedName(result.file.name);
            setState(result, "running");
            const answer = await runInWorker(result, runName);
            if (current.ended) {
                return;
            }
            showAnswer(result, answer);
        }
        resultList.setAttribute("aria-busy", "false");
    }

    function endBatch() {
        if (batch === null) {
            return;
        }
        batch.ended = true;
        for (const result of batch.results) {
            result.stop?.();
            if (result.outputUrl !== null) {
                URL.revokeObjectURL(result.outputUrl);
            }
        }
        batch = null;
        formOwner = null;
        resultList.replaceChildren();
        batchMessage.hidden = true;
    }

    // Rewrites the files one after another, each with a result of its own. A single file is
    // named by the form's "Save as": a name typed for it, or one made from its name.
    function startBatch(files, message) {
        endBatch();
        const single = files.length === 1;
        for (const part of outputFieldParts) {
            part.hidden = files.length > 1;
        }
        if (single) {
            if (!nameTypedForNext || outputName.value === "") {
                outputName.value = derivedName(files[0].name);
            }
            nameTypedForNext = false;
        }
        batch = { results: files.map((file) => makeResult(file, !single)), ended: false };
        if (single) {
            formOwner = batch.results[0];
            refreshName(formOwner);
        }
        batchMessage.textContent = message;
        batchMessage.hidden = message === "";
        resultList.replaceChildren(...batch.results.map((result) => result.section));
        if (files.length !== 0) {
            resultList.setAttribute("aria-busy", "true");
            runBatch(batch);
        }
    }

    // ----- saving ----------------------------------------------------------------------------

    // Refused with the message beside the field, for a name the browser would not keep.
    function nameToSave(result) {
        const problem = refreshName(result);
        if (problem !== null) {
            result.nameField.focus();
            return null;
        }
        return result.nameField.value;
    }

    function saveByDownload(result) {
        const name = nameToSave(result);
        if (name === null) {
            return;
        }
        result.outputUrl ??= URL.createObjectURL(result.output);
        const link = element("a", { href: result.outputUrl, download: name, hidden: true });
        document.body.append(link);
        link.click();
        link.remove();
        result.saveNote.textContent = `Handed to the browser as ${name}.`;
    }

    // In the system's own dialog, where the user picks the folder and may change the name.
    async function saveInFolder(result) {
        const name = nameToSave(result);
        if (name === null) {
            return;
        }
        let handle;
        try {
            handle = await showSaveFilePicker({ suggestedName: name });
        } catch (error) {
            if (error.name !== "AbortError") {
                result.saveNote.textContent = `Couldn't save: ${error.message}`;
            }
            return;
        }
        try {
            const writable = await handle.createWritable();
            await writable.write(result.output);
            await writable.close();
            result.saveNote.textContent = `Saved as ${handle.name}.`;
        } catch (error) {
            result.saveNote.textContent = `Couldn't save ${handle.name}: ${error.message}`;
        }
    }

    // ----- the form and dropping -------------------------------------------------------------

    outputName.addEventListener("input", () => {
        if (formOwner !== null) {
            refreshName(formOwner);
            return;
        }
        nameTypedForNext = outputName.value !== "";
        const problem = nameTypedForNext ? nameProblem(outputName.value) : null;
        outputProblem.textContent = problem ?? "";
        outputName.setAttribute("aria-invalid", String(problem !== null));
    });

    // Emptied as the chooser opens, so that choosing the same file again is a change too.
    fileInput.addEventListener("click", () => {
        fileInput.value = "";
    });
    fileInput.addEventListener("change", () => {
        if (fileInput.files.length !== 0) {
            startBatch([...fileInput.files], "");
        }
    });

    function folderMessage(folders) {
        if (folders.length === 0) {
            return "";
        }
        const names = folders.map((name) => `“${name}”`).join(", ");
        return `${names} ${folders.length === 1 ? "is a folder" : "are folders"}: the page ` +
            "rewrites files only. Drop the files inside instead, or choose them with " +
            "“Intel HEX file”.";
    }

    document.addEventListener("dragover", (event) => {
        event.preventDefault();
        document.body.classList.add("dragging");
    });
    document.addEventListener("dragleave", (event) => {
        if (event.relatedTarget === null) {
            document.body.classList.remove("dragging");
        }
    });
    document.addEventListener("drop", (event) => {
        event.preventDefault();
        document.body.classList.remove("dragging");
        const files = [];
        const folders = [];
        for (const item of event.dataTransfer.items) {
            if (item.kind !== "file") {
                continue;
            }
            const entry = item.webkitGetAsEntry?.();
            if (entry?.isDirectory) {
                folders.push(entry.name);
            } else {
                const file = item.getAsFile();
                if (file !== null) {
                    files.push(file);
                }
            }
        }
        if (files.length === 0 && folders.length === 0) {
            return;
        }
        startBatch(files, folderMessage(folders));
    });
})();
