// Test data of the asset table: the page's one module script.
document.getElementById('app').textContent = 'Tavro Launcher';
