// The console's script editor: CodeMirror 6 with JavaScript highlighting,
// line numbers, the line an error points at marked, and completion of the
// script API's names (from the declaration file, see build.js). The page
// finds it as window.VantorEditor.
import { EditorState, StateEffect, StateField, RangeSetBuilder } from '@codemirror/state';
import {
  EditorView, Decoration, GutterMarker, gutter, keymap, lineNumbers, drawSelection,
  highlightActiveLine, highlightActiveLineGutter,
} from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { syntaxHighlighting, defaultHighlightStyle, bracketMatching, indentOnInput } from '@codemirror/language';
import { javascript } from '@codemirror/lang-javascript';
import { autocompletion, completeFromList } from '@codemirror/autocomplete';
import { api } from './api.generated.js';

// The line an error points at (0: none).
const setErrorLine = StateEffect.define();
const errorLine = StateField.define({
  create: () => 0,
  update(line, tr) {
    for (const e of tr.effects) if (e.is(setErrorLine)) return e.value;
    // An edit moves lines: the mark goes.
    return tr.docChanged ? 0 : line;
  },
});
const errorLineMark = Decoration.line({ class: 'cm-error-line' });
const errorLineDecorations = EditorView.decorations.compute([errorLine], (state) => {
  const line = state.field(errorLine);
  const b = new RangeSetBuilder();
  if (line > 0 && line <= state.doc.lines) b.add(state.doc.line(line).from, state.doc.line(line).from, errorLineMark);
  return b.finish();
});
class ErrorMarker extends GutterMarker {
  toDOM() {
    const span = document.createElement('span');
    span.className = 'cm-error-marker';
    span.textContent = '●';
    span.title = 'the error points here';
    return span;
  }
}
const errorGutter = gutter({
  class: 'cm-error-gutter',
  lineMarker(view, line) {
    const n = view.state.field(errorLine);
    return n > 0 && n <= view.state.doc.lines && view.state.doc.line(n).from === line.from ? new ErrorMarker() : null;
  },
  lineMarkerChange: (update) => update.startState.field(errorLine) !== update.state.field(errorLine),
});

// Completion: after "name." the members of what the name is (a global, or
// a handler parameter by its usual name), else the globals.
function apiCompletions(context) {
  const member = context.matchBefore(/[A-Za-z_$][\w$]*\.[\w$]*$/);
  if (member) {
    const dot = member.text.indexOf('.');
    const owner = member.text.slice(0, dot);
    const type = api.names[owner];
    const members = type && api.types[type];
    if (!members) return null;
    return { from: member.from + dot + 1, options: members, validFor: /^[\w$]*$/ };
  }
  const word = context.matchBefore(/[A-Za-z_$][\w$]*$/);
  if (!word && !context.explicit) return null;
  return { from: word ? word.from : context.pos, options: api.globals, validFor: /^[\w$]*$/ };
}

const theme = EditorView.theme({
  '&': { fontSize: '12.5px', border: '1px solid #b7bfcc', borderRadius: '4px', background: '#fff' },
  '.cm-content': { fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace', minHeight: '26em' },
  '.cm-gutters': { fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace' },
  '.cm-scroller': { maxHeight: '40em', overflow: 'auto' },
  '.cm-error-line': { backgroundColor: '#fde8e6' },
  '.cm-error-marker': { color: '#b3261e' },
});

// Replaces `textarea` (which keeps the text, for forms and tests) by an
// editor; `onChange` runs after each edit.
function create(textarea, onChange) {
  const view = new EditorView({
    parent: textarea.parentNode,
    state: EditorState.create({
      doc: textarea.value,
      extensions: [
        lineNumbers(), errorGutter, highlightActiveLineGutter(), history(), drawSelection(),
        indentOnInput(), bracketMatching(), highlightActiveLine(),
        syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
        javascript(),
        autocompletion({ override: [apiCompletions] }),
        keymap.of([indentWithTab, ...defaultKeymap, ...historyKeymap]),
        errorLine, errorLineDecorations, theme,
        EditorView.updateListener.of((u) => {
          if (!u.docChanged) return;
          textarea.value = u.state.doc.toString();
          if (onChange) onChange();
        }),
      ],
    }),
  });
  textarea.hidden = true;
  // A value set on the textarea (the page, a test) goes into the editor.
  textarea.addEventListener('input', () => {
    if (textarea.value === view.state.doc.toString()) return;
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: textarea.value } });
  });
  return {
    view,
    setValue(text) {
      textarea.value = text;
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
    },
    // Marks line `n` (1-based; 0: none) and scrolls it into view.
    markErrorLine(n) {
      const effects = [setErrorLine.of(n > 0 && n <= view.state.doc.lines ? n : 0)];
      if (n > 0 && n <= view.state.doc.lines) {
        effects.push(EditorView.scrollIntoView(view.state.doc.line(n).from, { y: 'center' }));
      }
      view.dispatch({ effects });
    },
    focus() { view.focus(); },
  };
}

window.VantorEditor = { create };
