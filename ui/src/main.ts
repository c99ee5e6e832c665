import './app.css';
import { mount } from 'svelte';
import AppShell from './AppShell.svelte';
import { installErrorReporting } from './lib/errors';

// Reporting goes in first, so failures while the root mounts reach the log too.
installErrorReporting(window);

const target = document.getElementById('app');
if (!target) throw new Error('the page has no #app element');
mount(AppShell, { target });
