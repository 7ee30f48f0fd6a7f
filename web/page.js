// The page around the program: it hands the chosen file to brisol.js (the program compiled to
// WebAssembly, its files held in memory), shows what the program printed, and offers the output
// for saving. Each file gets a new instance of the program, so nothing carries over from one run
// to the next and the memory of a large file is given back.
"use strict";

(() => {
    const fileInput = document.getElementById("input-file");
    const outputName = document.getElementById("output-name");
    const consoleText = document.getElementById("console");
    const saveSlot = document.getElementById("save-slot");

    // Set once the user types a name of their own; an emptied field is filled in again.
    let nameTyped = false;
    // Each run has a number; one that a later file overtook shows nothing.
    let latestRun = 0;
    let savedUrl = null;

    // fw.hex -> fw.fixed.hex, fw -> fw.fixed
    function fixedName(name) {
        const dot = name.lastIndexOf(".");
        return dot > 0 ? `${name.slice(0, dot)}.fixed${name.slice(dot)}` : `${name}.fixed`;
    }

    function mebibytes(size) {
        return `${Math.ceil(size / 1048576)} MiB`;
    }

    function removeSave() {
        document.getElementById("save")?.remove();
        if (savedUrl !== null) {
            URL.revokeObjectURL(savedUrl);
            savedUrl = null;
        }
    }

    function offerSave(bytes, name) {
        savedUrl = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
        const link = document.createElement("a");
        link.id = "save";
        link.href = savedUrl;
        link.download = name;
        link.textContent = `Save ${name}`;
        saveSlot.append(link);
    }

    // The program's standard output, with its CR LF line ends, as a console shows it.
    function showConsole(bytes) {
        consoleText.textContent = new TextDecoder().decode(bytes).replaceAll("\r\n", "\n");
    }

    // A C string in the program's memory, which goes with the instance.
    function programString(program, text) {
        const bytes = new TextEncoder().encode(text);
        const address = program._malloc(bytes.length + 1);
        if (address === 0) {
            throw new RangeError("no memory for a name");
        }
        program.HEAPU8.set(bytes, address);
        program.HEAPU8[address + bytes.length] = 0;
        return address;
    }

    // The bytes at an address, copied out of the program's memory.
    function programBytes(program, address, size) {
        return program.HEAPU8.slice(address, address + (size >>> 0));
    }

    // Runs the program as `brisol INPUT OUTPUT` over memory holding the one input file, and
    // returns its standard output and, after a successful run, the output file.
    function runProgram(program, inputName, content, name) {
        const input = programString(program, inputName);
        const output = programString(program, name);
        const room = program._brisol_input_room(input, content.length);
        program.HEAPU8.set(content, room);
        const status = program._brisol_run_page(input, output);
        return {
            console: programBytes(
                program, program._brisol_console_bytes(), program._brisol_console_size()),
            output: status === 0 ? programBytes(program, program._brisol_file_bytes(output),
                                                program._brisol_file_size(output))
                                 : null,
        };
    }

    // Shows the outcome of the file's run, unless a later file overtook it.
    async function rewrite(file) {
        const run = ++latestRun;
        removeSave();
        consoleText.textContent = "";
        consoleText.setAttribute("aria-busy", "true");
        try {
            await runAndShow(file, () => run === latestRun);
        } finally {
            if (run === latestRun) {
                consoleText.setAttribute("aria-busy", "false");
            }
        }
    }

    async function runAndShow(file, isLatest) {
        if (!nameTyped) {
            outputName.value = fixedName(file.name);
        }
        const name = outputName.value;
        let program;
        let content;
        try {
            program = await createBrisol();
            const largest = program._brisol_largest_input() >>> 0;
            if (file.size > largest) {
                if (isLatest()) {
                    consoleText.textContent = `${file.name} holds ${mebibytes(file.size)}: ` +
                        `this page takes files of up to ${mebibytes(largest)}. The brisol ` +
                        "program itself takes files of any size.";
                }
                return;
            }
            content = new Uint8Array(await file.arrayBuffer());
        } catch (error) {
            if (isLatest()) {
                consoleText.textContent = `Couldn't read ${file.name}: ${error.message}`;
            }
            return;
        }
        if (!isLatest()) {
            return;
        }
        let result;
        try {
            result = runProgram(program, file.name, content, name);
        } catch (error) {
            result = null;  // the program stopped: its memory could not grow far enough
        }
        if (result === null) {
            consoleText.textContent = `This browser could not give the page the memory that ` +
                `${file.name} (${mebibytes(file.size)}) needs. The brisol program itself ` +
                "takes files of any size.";
            return;
        }
        showConsole(result.console);
        if (result.output !== null) {
            offerSave(result.output, name);
        }
    }

    outputName.addEventListener("input", () => {
        nameTyped = outputName.value !== "";
    });

    fileInput.addEventListener("change", () => {
        const file = fileInput.files[0];
        // Emptied, so that picking the same file again is a change too and runs again.
        fileInput.value = "";
        if (file !== undefined) {
            rewrite(file);
        }
    });

    // A file dropped anywhere on the page.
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
        const file = event.dataTransfer.files[0];
        if (file !== undefined) {
            rewrite(file);
        }
    });
})();
