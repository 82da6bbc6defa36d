-- +goose Up
-- Tree loads walk devices by parent and renames rewrite a whole tree by its top-level device;
-- without these each such statement scans every device of the site.
CREATE INDEX devices_parent_device_id_idx ON public.devices (parent_device_id);
CREATE INDEX devices_main_parent_id_idx ON public.devices (main_parent_id);
